// PayloadCursor: the read position in the payload of the message being read, and the reads of the
// encoding's forms from it.
//
// Every read stays within the payload: an integer form or a count that runs past its end fails,
// and nothing is read past it. The first failure is kept with the offset, in the stream, of what
// is at fault; later ones are dropped, so that what a reader reports is where reading first went
// wrong. The payload is borrowed (a MessageReader's), and valid until the next Start.
//
// Internal to wire/: the value walker reads through one, and a reader of values shares it with
// whatever receives definitions on the same stream.
#ifndef TALKERY_WIRE_PAYLOAD_CURSOR_H_
#define TALKERY_WIRE_PAYLOAD_CURSOR_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "wire/integer_forms.h"
#include "wire/predefined_types.h"

namespace wire {

class PayloadCursor {
 public:
  // How a read that finds no byte left fails: as the end of the stream (a decoder, for which an
  // empty rest of a message ends it), or as a value that the message cuts off.
  enum class EmptyRead : std::uint8_t { kEndOfStream, kEndsInValue };

  explicit PayloadCursor(EmptyRead empty = EmptyRead::kEndsInValue) : empty_(empty) {}

  // Reads `payload` from its start; it begins `offset` bytes into the stream.
  void Start(std::span<const std::uint8_t> payload, std::uint64_t offset) {
    begin_ = pos_ = payload.data();
    end_ = pos_ + payload.size();
    offset_ = offset;
  }

  const std::uint8_t* pos() const { return pos_; }
  // (As `pos_ >= end_`, never passed, so that a test for the end and a read's own test for a byte
  // left are one comparison.)
  bool at_end() const { return pos_ >= end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  // The offset in the stream of `at`, a position in the payload.
  std::uint64_t OffsetOf(const std::uint8_t* at) const {
    return offset_ + static_cast<std::uint64_t>(at - begin_);
  }
  std::uint64_t offset() const { return OffsetOf(pos_); }
  // Passes `n` bytes, which the caller found within the payload.
  void Skip(std::size_t n) { pos_ += n; }
  // Drops the rest of the payload.
  void SkipToEnd() { pos_ = end_; }

  // An unsigned integer.
  bool ReadUint(std::uint64_t& value) {
    if (pos_ < end_ && *pos_ <= 0x7F) {  // the one-byte form, most counts and deltas
      value = *pos_++;
      return true;
    }
    return ReadLongUint(value);
  }
  // A signed integer; a type number (the low 32 bits of one, as the encoder writes them).
  bool ReadInt(std::int64_t& value) {
    std::uint64_t u = 0;
    if (!ReadUint(u)) return false;
    value = UnfoldSign(u);
    return true;
  }
  bool ReadTypeId(TypeId& id) {
    std::int64_t wide = 0;
    if (!ReadInt(wide)) return false;
    id = static_cast<TypeId>(static_cast<std::uint32_t>(wide));
    return true;
  }
  // A count and that many bytes; `what` ("a text", ...) names them when the count runs past the
  // payload, at the count.
  bool ReadCounted(std::string_view& bytes, std::string_view what);

  // Fails at the read position, or at `at`, the start of what is at fault. Always false.
  bool Fail(base::Error error) { return FailAt(pos_, std::move(error)); }
  bool FailAt(const std::uint8_t* at, base::Error error);
  // Fails at `offset` in the stream, for a failure found outside the payload (in framing).
  bool FailAtOffset(std::uint64_t offset, base::Error error);

  const base::Error& error() const { return error_; }
  std::uint64_t error_offset() const { return error_offset_; }
  void ClearError() {
    error_ = {};
    error_offset_ = 0;
  }

 private:
  bool ReadLongUint(std::uint64_t& value);

  const EmptyRead empty_;
  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t offset_ = 0;  // of begin_ in the stream

  base::Error error_;
  std::uint64_t error_offset_ = 0;
};

}  // namespace wire

#endif  // TALKERY_WIRE_PAYLOAD_CURSOR_H_
