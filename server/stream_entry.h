// The shared history's entries in a Redis stream: one post is one entry of exactly two fields,
// "sender" and "content", each the post's text as this server accepted it (trimmed, within the
// post limits). Anything else found in the stream is not a post of ours and is skipped by its ID.
#ifndef TALKERY_SERVER_STREAM_ENTRY_H_
#define TALKERY_SERVER_STREAM_ENTRY_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "chat/records.h"
#include "server/limits.h"
#include "server/store_connection.h"
#include "server/store_reply.h"

namespace server {

// A stream entry's ID, "MILLISECONDS-SEQUENCE"; entries are ordered by it.
struct EntryId {
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;

  std::string Text() const;
  friend auto operator<=>(const EntryId&, const EntryId&) = default;
};
std::optional<EntryId> ParseEntryId(std::string_view text);

// XADD of `message` to `key`, the stream kept near `max_history` entries (never fewer).
StoreCommand AppendCommand(const std::string& key, const chat::Message& message,
                           std::size_t max_history);

// One entry of a reply that lists entries.
struct StreamEntry {
  std::optional<EntryId> id;          // none when the entry is not even [ID, fields]
  std::optional<chat::Message> post;  // none when it is not a post in our form
  std::string problem;                // why not, without the contents
};
StreamEntry DecodeEntry(const StoreReply& entry, const Limits& limits);

// The entries of an XRANGE reply (or of one stream of an XREAD reply), in the stream's order; an
// error when the reply is not a list of entries at all (an error reply, another type).
base::Result<std::vector<StreamEntry>> DecodeEntries(const StoreReply& list, const Limits& limits);

// What the store's reader keeps of one reply listing up to `count` entries: enough for that many
// posts of the largest size, nothing more.
ReplyLimits EntryReplyLimits(const Limits& limits, std::size_t count);

}  // namespace server

#endif  // TALKERY_SERVER_STREAM_ENTRY_H_
