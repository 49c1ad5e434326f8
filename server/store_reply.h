// StoreReply and ReplyReader: the replies of the history's Redis, read with bounded memory.
//
// The store is input from outside like a client's calls: a reply may be of any size and shape. The
// reader takes the bytes as they come and keeps only what fits its limits: a longer string, or the
// elements of an array past the limit, are read and dropped (cost proportional to the bytes, no
// memory for them), and the reply says so (`oversized`), so that an entry too large for this server
// is skipped by its ID instead of being held. Only bytes that are not the protocol at all (an
// unknown type, a malformed length, nesting deeper than the limit) are an error; the connection
// is then of no further use.
#ifndef TALKERY_SERVER_STORE_REPLY_H_
#define TALKERY_SERVER_STORE_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace server {

struct StoreReply {
  enum class Type : std::uint8_t { kString, kStatus, kError, kInteger, kNil, kArray };
  Type type = Type::kNil;
  std::string text;          // kString, kStatus, kError: empty when oversized
  std::int64_t integer = 0;  // kInteger; for kArray, the count the store sent
  bool oversized = false;    // a string dropped, or elements of an array (or below it) dropped
  std::vector<StoreReply> elements;  // kArray: those kept, in order

  bool is_error() const { return type == Type::kError; }
};

struct ReplyLimits {
  std::size_t max_string = 1 << 20;  // bytes of one string kept
  std::size_t max_elements = 1024;   // elements of one array kept
  std::size_t max_depth = 8;         // arrays inside arrays; deeper is an error
  std::size_t max_kept = 64 << 20;   // bytes kept for one reply, strings and elements together
};

class ReplyReader {
 public:
  explicit ReplyReader(ReplyLimits limits) : limits_(limits) {}

  // Reads from `bytes` until a reply is whole or the bytes end; returns how many it took (the
  // rest belongs to the next reply). An error when the bytes are not the protocol.
  base::Result<std::size_t> Feed(std::span<const std::uint8_t> bytes);
  // Whether a whole reply has been read; Take hands it over and starts the next.
  bool done() const { return done_; }
  StoreReply Take();

 private:
  struct Frame {
    StoreReply value;
    std::int64_t remaining;
  };
  enum class State : std::uint8_t { kLine, kBulk, kBulkEnd };

  base::Error OnLine();
  // A value is whole: into the array being read, or it is the reply.
  void Complete(StoreReply value);

  const ReplyLimits limits_;
  State state_ = State::kLine;
  std::string line_;
  StoreReply bulk_;
  std::int64_t bulk_left_ = 0;
  bool bulk_keep_ = false;
  std::size_t kept_ = 0;
  std::vector<Frame> stack_;
  StoreReply reply_;
  bool done_ = false;
};

}  // namespace server

#endif  // TALKERY_SERVER_STORE_REPLY_H_
