#include "wire/message_prefix.h"

#include <string>

#include "wire/decoder_limits.h"
#include "wire/integer_forms.h"
#include "wire/wire_error.h"

namespace wire {

base::Error MessageTooLargeError(std::uint64_t payload_bytes, std::uint64_t max_payload_bytes) {
  // The encoding's own bound keeps its own text; a tighter limit set by the program names itself.
  if (payload_bytes > DecoderLimits{}.max_message_bytes) {
    return base::Error::Failure("invalid message length");
  }
  return PrefixedError("message of " + std::to_string(payload_bytes) +
                       " bytes exceeds the limit of " + std::to_string(max_payload_bytes) +
                       " bytes (max_message_bytes)");
}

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
      prefix.error = PrefixedError("encoded unsigned integer out of range");
      return prefix;
    case UintStatus::kOk:
      break;
  }
  if (count.value > max_payload_bytes) {
    prefix.status = MessagePrefix::Status::kError;
    prefix.error = MessageTooLargeError(count.value, max_payload_bytes);
    return prefix;
  }
  prefix.status = MessagePrefix::Status::kComplete;
  prefix.payload_bytes = count.value;
  prefix.prefix_bytes = count.length;
  return prefix;
}

}  // namespace wire
