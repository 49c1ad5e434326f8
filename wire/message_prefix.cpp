/*
 * Turns the first bytes of a message into wait, error or complete, by mapping the status of
 * ReadUint and then holding the count to the caller's limit.
 */
#include "wire/message_prefix.h"

#include "wire/errors.h"
#include "wire/integer_forms.h"

namespace wire {

MessagePrefix ParseMessagePrefix(std::span<const std::uint8_t> bytes,
                                 std::uint64_t max_payload_bytes) {
  MessagePrefix prefix;
  const UintRead count = ReadUint(bytes.data(), bytes.size());
  switch (count.status) {
    case UintStatus::kEmpty:
    case UintStatus::kTruncated:
      prefix.status = MessagePrefix::Status::kNeedMore;
      return prefix;
    case UintStatus::kOutOfRange:
      prefix.status = MessagePrefix::Status::kError;
      prefix.error = errors::UintOutOfRange();
      return prefix;
    case UintStatus::kOk:
      break;
  }
  // With a limit of 100, a count of 100 goes on and 101 is refused, still carrying the count so
  // that CountDamage can report it.
  if (count.value > max_payload_bytes) {
    prefix.status = MessagePrefix::Status::kError;
    prefix.error = errors::MessageTooLarge(count.value, max_payload_bytes);
    prefix.payload_bytes = count.value;
    prefix.too_large = true;
    return prefix;
  }
  prefix.status = MessagePrefix::Status::kComplete;
  prefix.payload_bytes = count.value;
  prefix.prefix_bytes = count.length;
  return prefix;
}

}  // namespace wire
