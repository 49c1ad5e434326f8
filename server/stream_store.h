// StreamStore: the history in a Redis stream, shared by the servers of several machines.
//
// Posting: a thread of its own appends the posts waiting (XADD, several in one round trip, the
// stream capped near the history's limit) and hands each accepted entry's ID to the follower. A
// post is acknowledged only after Redis accepted it, with the version that ends with it: every
// post before it in the stream's order, from any machine. While the store cannot be reached, posts
// wait for it up to the call time-out, then are refused; one whose outcome is unknown (the
// connection cut after it was sent) is refused at once, never sent twice. When the server stops,
// the posts still waiting are refused at once, and one the store took gets a second more to be
// read back.
//
// Reading: the follower, on a connection of its own, reads the stream as it grows (a blocking
// XREAD from the last entry seen) and makes one version per post, so the history keeps the last
// `max_history` posts and GetHistory is answered from memory, also while the store is away. After
// an outage it goes on from the last entry seen; when that entry is gone (the stream was trimmed
// past it or replaced) it loads the newest `max_history` entries instead. Entries that are not
// posts in this server's form are skipped, with a rate-limited log line.
//
// Both connections come back by themselves, with back-off; an outage is logged when it begins and
// when it ends, never per post.
#ifndef TALKERY_SERVER_STREAM_STORE_H_
#define TALKERY_SERVER_STREAM_STORE_H_

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "server/chat_history.h"
#include "server/history_store.h"
#include "server/limits.h"
#include "server/logger.h"
#include "server/store_address.h"

namespace server {

struct StreamStoreConfig {
  StoreAddress address;
  std::string key = "talkery:history";
  std::string password;  // empty: none
  Limits limits;         // max_history, the post limits and the call time-out
  // How long one attempt to reach the store may take, and the longest wait between attempts.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(2)};
  std::chrono::milliseconds longest_backoff{std::chrono::seconds(2)};
};

// Makes a store for `history` (which it borrows: the history owns it once attached). It loads the
// newest entries into the history here when the store answers within the connect time-out (and
// says in the log when it does not: the follower goes on trying), then starts its threads.
std::unique_ptr<HistoryStore> OpenStreamStore(const StreamStoreConfig& config, ChatHistory& history,
                                              Logger& log);

// The password in `path`: its first line. The error names the file, never what it holds.
base::Result<std::string> ReadStorePassword(const std::string& path);

}  // namespace server

#endif  // TALKERY_SERVER_STREAM_STORE_H_
