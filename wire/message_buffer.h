// MessageBuffer: the encoder's reusable buffer for one message.
//
// The first kReserved bytes are kept free for the message's count, so that count and payload can
// be handed to the sink in one write without copying the payload. The buffer starts in 64 bytes of
// inline space and grows on demand.
#ifndef TALKERY_WIRE_MESSAGE_BUFFER_H_
#define TALKERY_WIRE_MESSAGE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "wire/decoder_limits.h"
#include "wire/integer_forms.h"

namespace wire {

class MessageBuffer {
 public:
  static constexpr std::size_t kReserved = kMaxUintBytes;

  MessageBuffer() { Reset(); }
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // Empties the buffer and reserves the count area again. A buffer that has grown to
  // `release_above` bytes or more is released for a small one.
  void Reset(std::size_t release_above = kMaxMessageBytes + 1) {
    if (capacity_ >= release_above) {
      heap_.reset();
      data_ = inline_;
      capacity_ = sizeof(inline_);
    }
    size_ = kReserved;
  }

  // Empties the buffer and begins the payload with the first `n` of the kMaxUintBytes bytes at
  // `form`, copied whole: the type number a stream has worked out once. The inline space always has
  // the room.
  void ResetTo(const std::uint8_t (&form)[kMaxUintBytes], std::size_t n) {
    static_assert(sizeof(inline_) >= kReserved + kMaxUintBytes);
    Reset();
    std::memcpy(data_ + kReserved, form, kMaxUintBytes);
    size_ = kReserved + n;
  }

  std::size_t payload_size() const { return size_ - kReserved; }
  std::size_t capacity() const { return capacity_; }
  std::span<const std::uint8_t> payload() const { return {data_ + kReserved, payload_size()}; }

  void Append(const void* bytes, std::size_t n) {
    Reserve(n);
    if (n != 0) std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  void AppendByte(std::uint8_t b) {
    Reserve(1);
    data_[size_++] = b;
  }
  void AppendUint(std::uint64_t x) {
    Reserve(kMaxUintBytes);
    size_ += PutUint(data_ + size_, x);
  }
  void AppendInt(std::int64_t i) { AppendUint(FoldSign(i)); }

  // A count and that many bytes: the form of text and byte strings.
  void AppendCounted(const void* bytes, std::size_t n) {
    Reserve(kMaxUintBytes + n);
    size_ += PutUint(data_ + size_, n);
    if (n != 0) std::memcpy(data_ + size_, bytes, n);  // an empty vector may have no storage
    size_ += n;
  }

  // Writing straight into the buffer, for the loops that write many small forms: Cursor is where
  // the next byte goes and Limit the end of the room held so far. MakeRoom makes room for `n` bytes
  // at a cursor `w` not yet committed, moving the bytes if it must, and returns where `w` is now.
  // Commit then takes the end of what was written.
  std::uint8_t* Cursor() { return data_ + size_; }
  const std::uint8_t* Limit() const { return data_ + capacity_; }
  [[gnu::noinline]] std::uint8_t* MakeRoom(std::uint8_t* w, std::size_t n) {
    Commit(w);
    Reserve(n);
    return data_ + size_;
  }
  void Commit(std::uint8_t* end) { size_ = static_cast<std::size_t>(end - data_); }

  // Writes the payload's count into the tail of the reserved area and returns count and payload
  // as one contiguous span.
  std::span<const std::uint8_t> Frame() {
    const std::size_t size = payload_size();
    std::uint8_t* start = data_ + kReserved - 1;
    if (size <= 0x7F) {
      *start = static_cast<std::uint8_t>(size);
    } else {
      // The count's bytes end where the payload begins; its length byte goes just before them.
      const int n = SignificantBytes(size);
      PutBigEndian64(data_ + kReserved - 8, size);
      start -= n;
      *start = static_cast<std::uint8_t>(256 - n);
    }
    return {start, data_ + size_};
  }

 private:
  void Reserve(std::size_t n) {
    if (capacity_ - size_ < n) Grow(n);
  }

  [[gnu::noinline]] void Grow(std::size_t n) {
    std::size_t capacity = capacity_ * 2;
    while (capacity - size_ < n)
      capacity *= 2;
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
    std::memcpy(grown.get(), data_, size_);
    heap_ = std::move(grown);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  std::uint8_t inline_[64];
  std::unique_ptr<std::uint8_t[]> heap_;
  std::uint8_t* data_ = inline_;
  std::size_t capacity_ = sizeof(inline_);
  std::size_t size_ = kReserved;
};

}  // namespace wire

#endif  // TALKERY_WIRE_MESSAGE_BUFFER_H_
