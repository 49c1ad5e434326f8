// HistoryStore: a store outside the process that holds the history, shared with other servers
// that post to it too. A ChatHistory with a store hands it every post and takes every version from
// it: the store makes them, in the store's order, from the history's own Next and Replace.
//
// Without a store the history is the process's own, in memory and (with --history) in its file on
// the history's writer thread: that stays the default for one machine.
#ifndef TALKERY_SERVER_HISTORY_STORE_H_
#define TALKERY_SERVER_HISTORY_STORE_H_

#include "chat/records.h"
#include "server/byte_budget.h"
#include "server/chat_history.h"

namespace server {

class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  // As ChatHistory::Post: `done` is called exactly once, with a hold of the reply of a version
  // that holds the post and every post before it in the store's order (after the store accepted
  // the post), or with an error when the post was not stored, or may not have been (it is then
  // refused: never acknowledged). It runs on a thread of the store's own.
  virtual void Post(chat::Message message, ByteBudget& budget, std::size_t charged,
                    ChatHistory::ChargedPostDone done) = 0;

  // The server is stopping: posts still waiting for the store are refused now, and later ones at
  // once; a post the store has taken gets a second to be read back. Called by
  // ChatHistory::Stopping.
  virtual void Stopping() = 0;

  // Ends the store's threads; posts still waiting fail. Called by ChatHistory::Close.
  virtual void Close() = 0;
};

}  // namespace server

#endif  // TALKERY_SERVER_HISTORY_STORE_H_
