/*
 * Holds the cursor's longer reads and its error record. Every failure here ends in FailAtOffset,
 * whose false the reads hand straight back to their callers.
 */
#include "wire/payload_cursor.h"

#include "wire/errors.h"

namespace wire {

bool PayloadCursor::ReadLongUint(std::uint64_t& value) {
  const UintRead r = wire::ReadUint(pos_, remaining());
  switch (r.status) {
    case UintStatus::kOk:
      value = r.value;
      pos_ += r.length;
      return true;
    case UintStatus::kEmpty:
      return Fail(empty_ == EmptyRead::kEndOfStream ? base::EndOfStream()
                                                    : errors::MessageEndsInValue());
    case UintStatus::kOutOfRange:
      return Fail(errors::UintOutOfRange());
    case UintStatus::kTruncated:
      // pos_ still stands on the first byte: with 3 bytes left, the error is given 2.
      return Fail(errors::UintTruncated(static_cast<int>(r.length), remaining() - 1));
  }
  return false;
}

bool PayloadCursor::ReadCounted(std::string_view& bytes, std::string_view what) {
  const std::uint8_t* count_at = pos_;
  std::uint64_t n = 0;
  if (!ReadUint(n)) return false;
  // With 3 bytes left, a count of 3 fits and 4 fails at count_at, before pos_ could pass end_.
  if (n > remaining()) return FailAt(count_at, errors::CountedExceedsInput(what, n, remaining()));
  bytes = std::string_view(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(n));
  pos_ += n;
  return true;
}

bool PayloadCursor::FailAt(const std::uint8_t* at, base::Error error) {
  return FailAtOffset(OffsetOf(at), std::move(error));
}

bool PayloadCursor::FailAtOffset(std::uint64_t offset, base::Error error) {
  // Once set, the error stays until ClearError, even across Start.
  if (error_.ok()) {
    error_ = std::move(error);
    error_offset_ = offset;
  }
  return false;
}

}  // namespace wire
