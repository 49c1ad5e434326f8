// The count prefix of a message: the one place where it is parsed.
//
// Every message on a stream is an unsigned count followed by that many payload bytes. The one
// reader of messages (wire::MessageReader, which frames them for everyone else) parses the count
// here, so the rules for a count, and for a count that is too large, are the same everywhere.
#ifndef TALKERY_WIRE_MESSAGE_PREFIX_H_
#define TALKERY_WIRE_MESSAGE_PREFIX_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace wire {

struct MessagePrefix {
  enum class Status : std::uint8_t {
    kNeedMore,  // the bytes end inside the count: read more, then parse again
    kComplete,  // `payload_bytes` and `prefix_bytes` are set
    kError,     // `error` says why; the stream cannot go on
  };
  Status status = Status::kNeedMore;
  std::uint64_t payload_bytes = 0;  // the count: bytes of payload after the prefix
  std::size_t prefix_bytes = 0;     // bytes the count itself takes (1 to 9)
  base::Error error;
  // kError: the count was read, and it is over the limit (`payload_bytes` holds it); else the
  // bytes are no count at all.
  bool too_large = false;
};

// Parses the count at the start of `bytes`. A count of `max_payload_bytes` or less is complete;
// a larger one is an error, found as soon as the count's bytes are there and before any byte of
// the payload is needed. Needs at most 9 bytes to decide.
MessagePrefix ParseMessagePrefix(std::span<const std::uint8_t> bytes,
                                 std::uint64_t max_payload_bytes);

}  // namespace wire

#endif  // TALKERY_WIRE_MESSAGE_PREFIX_H_
