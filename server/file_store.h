// FileStore: the history of one server kept in its history file (history_file.h), so that it
// survives a restart.
//
// The file's work, appends and compactions, runs on a writer thread of the store's own, never on
// the caller's: posts wait there in the order they were made, and each is appended before its
// version is made current (seen by readers) and its poster is told, when its append returned. A
// post the file refuses is never acknowledged, and the history stays as it was. The file is
// compacted to the history whenever it has grown to twice the history's limit, at the start too;
// a compaction that fails is logged and tried again after as many posts as the limit, the file
// going on as it is meanwhile.
#ifndef TALKERY_SERVER_FILE_STORE_H_
#define TALKERY_SERVER_FILE_STORE_H_

#include <memory>

#include "server/chat_history.h"
#include "server/history_file.h"
#include "server/history_store.h"
#include "server/logger.h"

namespace server {

// Makes a store that keeps `history` in `file`, which must be the file the history's messages
// were read from (HistoryFile::Open). The history is borrowed: it owns the store once attached.
// The writer thread starts here, and compacts the file first when it has grown to twice the limit
// already. Close finishes the post being stored, fails those still waiting (and later ones, at
// once) and closes the file.
std::unique_ptr<HistoryStore> OpenFileStore(std::unique_ptr<HistoryFile> file, ChatHistory& history,
                                            Logger& log);

}  // namespace server

#endif  // TALKERY_SERVER_FILE_STORE_H_
