/*
 * Parses Redis replies incrementally, whatever pieces the bytes arrive in. Feed is a state machine
 * over header lines, string data and the CR LF after that data; OnLine interprets a finished line,
 * and Complete places a finished value in the innermost open array or makes it the reply. Open
 * arrays sit on an explicit stack, so nesting uses no recursion. One running count of kept bytes
 * limits the whole reply until Take resets it.
 */
#include "server/store_reply.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace server {
namespace {

// Longest line of the protocol kept: a status, an error text or a number. A real store's lines are
// a few dozen bytes.
constexpr std::size_t kMaxLine = 4096;

// The whole text must be the number: "12a" and an empty text fail, and so does a leading plus,
// which from_chars does not accept.
bool ParseInteger(std::string_view text, std::int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Stops as soon as a reply is whole. Partial lines, the remaining string length and open arrays
// stay in members, so the next call resumes exactly where this one ran out of bytes.
base::Result<std::size_t> ReplyReader::Feed(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  while (used < bytes.size() && !done_) {
    const auto rest = bytes.subspan(used);
    if (state_ == State::kLine) {
      const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{'\n'});
      const std::size_t n = static_cast<std::size_t>(end - rest.begin());
      // Checked before appending, so a line that never ends cannot grow line_ past the limit. The
      // count includes the type byte and the CR.
      if (line_.size() + n > kMaxLine) {
        return base::Error::Failure("store reply: a line longer than " + std::to_string(kMaxLine));
      }
      line_.append(reinterpret_cast<const char*>(rest.data()), n);
      if (end == rest.end()) {
        used += n;
        continue;
      }
      used += n + 1;
      if (line_.empty() || line_.back() != '\r') {
        return base::Error::Failure("store reply: a line not ended by CR LF");
      }
      line_.pop_back();
      if (base::Error e = OnLine(); !e.ok()) return e;
      line_.clear();
    } else if (state_ == State::kBulk) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::int64_t>(bulk_left_, static_cast<std::int64_t>(rest.size())));
      // Data of a string that is not kept is still counted off, or the reader would lose its place
      // in the stream.
      if (bulk_keep_) bulk_.text.append(reinterpret_cast<const char*>(rest.data()), n);
      bulk_left_ -= static_cast<std::int64_t>(n);
      used += n;
      if (bulk_left_ == 0) state_ = State::kBulkEnd;
    } else {  // the CR LF after a bulk string
      // line_ is empty at this point and collects the two closing bytes, which may arrive in
      // separate calls.
      line_.push_back(static_cast<char>(rest[0]));
      ++used;
      if (line_.size() == 2) {
        if (line_ != "\r\n")
          return base::Error::Failure("store reply: a string not ended by CR LF");
        line_.clear();
        state_ = State::kLine;
        Complete(std::move(bulk_));
        bulk_ = {};
      }
    }
  }
  return used;
}

base::Error ReplyReader::OnLine() {
  const char type = line_[0];
  const std::string_view body = std::string_view(line_).substr(1);
  StoreReply value;
  switch (type) {
    case '+':
    case '-':
      value.type = type == '+' ? StoreReply::Type::kStatus : StoreReply::Type::kError;
      // Text beyond the budget is dropped and flagged rather than treated as an error, so the
      // stream stays usable.
      if (kept_ + body.size() <= limits_.max_kept) {
        value.text = std::string(body);
        kept_ += body.size();
      } else {
        value.oversized = true;
      }
      Complete(std::move(value));
      return {};
    case ':':
      value.type = StoreReply::Type::kInteger;
      if (!ParseInteger(body, value.integer)) {
        return base::Error::Failure("store reply: a malformed integer");
      }
      Complete(std::move(value));
      return {};
    case '$': {
      std::int64_t length = 0;
      if (!ParseInteger(body, length) || length < -1) {
        return base::Error::Failure("store reply: a malformed string length");
      }
      // A length of -1 is the protocol's null; a default StoreReply has type kNil.
      if (length == -1) {
        Complete(StoreReply{});
        return {};
      }
      bulk_ = StoreReply{};
      bulk_.type = StoreReply::Type::kString;
      const auto size = static_cast<std::uint64_t>(length);
      // The full length is charged to the budget now, before the data arrives, so the decision to
      // keep or drop holds for the whole string.
      bulk_keep_ = size <= limits_.max_string && kept_ + size <= limits_.max_kept;
      if (bulk_keep_) {
        bulk_.text.reserve(static_cast<std::size_t>(size));
        kept_ += static_cast<std::size_t>(size);
      } else {
        bulk_.oversized = true;
      }
      bulk_left_ = length;
      // An empty string has no data but is still followed by its own CR LF.
      state_ = length == 0 ? State::kBulkEnd : State::kBulk;
      return {};
    }
    case '*': {
      std::int64_t count = 0;
      if (!ParseInteger(body, count) || count < -1) {
        return base::Error::Failure("store reply: a malformed array length");
      }
      if (count == -1) {
        Complete(StoreReply{});
        return {};
      }
      // Counts the arrays already open: with a limit of 8, the ninth level is refused.
      if (stack_.size() >= limits_.max_depth) {
        return base::Error::Failure("store reply: arrays nested deeper than " +
                                    std::to_string(limits_.max_depth));
      }
      value.type = StoreReply::Type::kArray;
      value.integer = count;
      if (count == 0) {
        Complete(std::move(value));
        return {};
      }
      // The count is only the store's claim. At most 64 slots are reserved ahead, so "*1000000000"
      // costs little memory until elements really arrive.
      value.elements.reserve(std::min<std::size_t>(
          static_cast<std::size_t>(count), std::min<std::size_t>(limits_.max_elements, 64)));
      stack_.push_back({std::move(value), count});
      return {};
    }
    default:
      return base::Error::Failure("store reply: an unknown type byte");
  }
}

// Finishing one value may finish several arrays. In "*2 *1 :5 :7", 5 fills the inner array, which
// then becomes the value and goes into the outer one, leaving 1 to come; 7 fills that, the stack
// is empty and the reply is done.
void ReplyReader::Complete(StoreReply value) {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    // Each element is charged its own struct size besides its text, so arrays of tiny values also
    // use up the budget.
    const bool room = top.value.elements.size() < limits_.max_elements &&
                      kept_ + sizeof(StoreReply) <= limits_.max_kept;
    if (room) {
      kept_ += sizeof(StoreReply);
      top.value.elements.push_back(std::move(value));
    } else {
      top.value.oversized = true;
    }
    // Dropped elements count as well, otherwise the array would never end.
    if (--top.remaining > 0) return;
    value = std::move(top.value);
    stack_.pop_back();
  }
  reply_ = std::move(value);
  done_ = true;
}

// To be called once done() is true. Clearing done_ lets Feed run again, and zeroing kept_ gives
// the next reply the full budget.
StoreReply ReplyReader::Take() {
  StoreReply reply = std::move(reply_);
  reply_ = {};
  done_ = false;
  kept_ = 0;
  return reply;
}

}  // namespace server
