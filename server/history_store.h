// HistoryStore: where a ChatHistory hands its posts to be kept. A history with a store hands it
// every post and takes every version from it: the store makes them, in the store's order, with the
// history's own Append, Empty and Replace, on a thread of the store's own. Two stores hold a
// history: this server's history file (file_store.h) and a Redis stream shared with the servers
// of other machines (stream_store.h).
//
// Without a store the history is the process's own, in memory, and posts are applied on the
// calling thread: that stays the default.
#ifndef TALKERY_SERVER_HISTORY_STORE_H_
#define TALKERY_SERVER_HISTORY_STORE_H_

#include <string_view>

#include "chat/records.h"
#include "server/byte_budget.h"
#include "server/chat_history.h"

namespace server {

// Why a post made once the history is closing (or closed) is not kept, whoever refuses it.
inline constexpr std::string_view kHistoryClosed = "the history is closed";

// A post on its way into a store: the message, the charge for its reply already taken from
// `budget`, and who hears of the outcome (exactly once).
struct StorePost {
  chat::Message message;
  ByteBudget* budget;
  std::size_t charged;
  ChatHistory::ChargedPostDone done;

  // The post was not kept: the charge goes back to the budget and `error` to the poster.
  void Fail(base::Error error) {
    budget->Release(charged);
    done(std::move(error));
  }
};

class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  // As ChatHistory::Post: `done` is called exactly once, with a hold of the reply of a version
  // that holds the post and every post before it in the store's order (after the store kept the
  // post, and with that version made the current one), or with an error when the post was not
  // kept, or may not have been (it is then never acknowledged). It runs on a thread of the
  // store's own, or on the calling thread before Post returns when the store takes no more posts
  // (stopping or closed).
  virtual void Post(chat::Message message, ByteBudget& budget, std::size_t charged,
                    ChatHistory::ChargedPostDone done) = 0;

  // The server is stopping: a store that may have to wait for something outside the process
  // refuses the posts still waiting for it now, and later ones at once, so that a stop does not
  // wait out an outage. Called by ChatHistory::Stopping.
  virtual void Stopping() = 0;

  // Ends the store's threads; posts still waiting fail, and later ones at once. Called by
  // ChatHistory::Close.
  virtual void Close() = 0;

  // Whether the store is shared with other servers and may be away for a while: a post it could
  // not keep is then refused (the client may post it again) rather than failed.
  virtual bool shared() const = 0;
};

}  // namespace server

#endif  // TALKERY_SERVER_HISTORY_STORE_H_
