/*
 * Turns posts into append commands for a Redis stream and turns the store's replies back into
 * posts, trusting nothing in the stream to have the expected form. DecodeEntries rejects a reply
 * that is no list, then hands each element to DecodeEntry, which checks shape, ID, fields and post
 * limits in that order and stops at the first mismatch with a problem text. The functions keep no
 * state between calls.
 */
#include "server/stream_entry.h"

#include <algorithm>
#include <charconv>

#include "chat/methods.h"
#include "server/chat_service.h"

namespace server {
namespace {

constexpr std::string_view kSender = "sender";
constexpr std::string_view kContent = "content";

// Succeeds only if the whole text is decimal digits that fit 64 bits: "12x" stops before its end,
// and a sign, an empty text or an overflow fails too.
bool ParseNumber(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

bool IsString(const StoreReply& r) {
  return r.type == StoreReply::Type::kString;
}

}  // namespace

std::string EntryId::Text() const {
  return std::to_string(ms) + "-" + std::to_string(seq);
}

// Splits at the first dash, so "1700-3" gives ms 1700 and seq 3, while "5-1-2" fails because "1-2"
// is not a number.
std::optional<EntryId> ParseEntryId(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == text.npos) return std::nullopt;
  EntryId id;
  if (!ParseNumber(text.substr(0, dash), id.ms) || !ParseNumber(text.substr(dash + 1), id.seq)) {
    return std::nullopt;
  }
  return id;
}

StoreCommand AppendCommand(const std::string& key, const chat::Message& message,
                           std::size_t max_history) {
  // "*" leaves the ID to the store, whose answer AppendBatch parses to match the post with the
  // entry read back.
  return {"XADD",
          key,
          "MAXLEN",
          "~",
          std::to_string(max_history),
          "*",
          std::string(kSender),
          message.Sender,
          std::string(kContent),
          message.Content};
}

StreamEntry DecodeEntry(const StoreReply& entry, const Limits& limits) {
  StreamEntry out;
  if (entry.type != StoreReply::Type::kArray || entry.integer != 2 || entry.elements.size() != 2 ||
      !IsString(entry.elements[0]) || entry.elements[0].oversized) {
    out.problem = "not an entry";
    return out;
  }
  // Set before the fields are checked: an entry skipped for its contents still carries its ID,
  // without which Reload and ReadMore fail the whole reply.
  out.id = ParseEntryId(entry.elements[0].text);
  if (!out.id) {
    out.problem = "not an entry ID";
    return out;
  }
  const StoreReply& fields = entry.elements[1];
  if (fields.type != StoreReply::Type::kArray || fields.integer != 4 ||
      fields.elements.size() != 4) {
    out.problem = "not the two fields sender and content";
    return out;
  }
  const StoreReply* sender = nullptr;
  const StoreReply* content = nullptr;
  for (std::size_t i = 0; i < 4; i += 2) {
    const StoreReply& name = fields.elements[i];
    const StoreReply& value = fields.elements[i + 1];
    if (!IsString(name) || !IsString(value)) {
      out.problem = "a field that is not a string";
      return out;
    }
    if (value.oversized) {
      out.problem = "a field over the post limits";
      return out;
    }
    // Either order is accepted. With just two pairs, a repeated or unknown name leaves one pointer
    // null, which is refused below.
    if (name.text == kSender && sender == nullptr) {
      sender = &value;
    } else if (name.text == kContent && content == nullptr) {
      content = &value;
    }
  }
  if (sender == nullptr || content == nullptr) {
    out.problem = "not the two fields sender and content";
    return out;
  }
  chat::Message post;
  const std::string refusal = CheckPost({sender->text, content->text}, limits, post);
  if (!refusal.empty()) {
    out.problem = "a post this server refuses: " + refusal;
    return out;
  }
  // A text that CheckPost had to change was not stored in its accepted form, so it is refused
  // rather than silently altered.
  if (post.Sender != sender->text || post.Content != content->text) {
    out.problem = "a post not trimmed as this server writes it";
    return out;
  }
  out.post = std::move(post);
  return out;
}

base::Result<std::vector<StreamEntry>> DecodeEntries(const StoreReply& list, const Limits& limits) {
  if (list.is_error()) return base::Error::Failure("the store answered: " + list.text);
  if (list.type != StoreReply::Type::kArray) {
    return base::Error::Failure("the store answered with something else than entries");
  }
  std::vector<StreamEntry> entries;
  entries.reserve(list.elements.size());
  // Bad entries stay in the result, so its size is the store's own count; Reload takes a page
  // shorter than asked as the stream's end.
  for (const StoreReply& entry : list.elements)
    entries.push_back(DecodeEntry(entry, limits));
  return entries;
}

ReplyLimits EntryReplyLimits(const Limits& limits, std::size_t count) {
  ReplyLimits reply;
  reply.max_string = std::max(limits.max_content, limits.max_sender);
  // At least 4, since an entry's field list has four elements even when count is 1.
  reply.max_elements = std::max<std::size_t>(count, 4);
  reply.max_depth = 5;  // streams, a stream, its entries, an entry, its fields
  // Every post of the reply at its largest, with room for the names, IDs and the nodes.
  const std::size_t per_entry =
      limits.max_content + limits.max_sender + 256 + 8 * sizeof(StoreReply);
  // Scales with max_elements, so a count of 1 still gets room for four entries.
  reply.max_kept = per_entry * reply.max_elements + 4096;
  return reply;
}

}  // namespace server
