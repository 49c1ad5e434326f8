#include "wire/message_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "wire/message_prefix.h"

namespace wire {
namespace {

// Bytes are read from a source that does not lend them in reads of this size; a message that
// fits here whole is then read where it lies. Made on the first read: a reader whose source lends
// it every message never has one.
constexpr std::size_t kReadBufferSize = 64 << 10;
// A payload is first read in a piece of at most this size, then in pieces as large as what has
// arrived so far.
constexpr std::size_t kFirstPiece = 64 << 10;
// Memory kept for payloads after one larger than this has gone.
constexpr std::size_t kPayloadPiece = 1 << 20;

bool Ended(const base::Error& error) {
  return error.ok() || error.Is(base::Error::Code::kEndOfStream);
}

}  // namespace

MessageReader::MessageReader(ByteSource& source, std::uint64_t max_message_bytes)
    : source_(source), max_message_bytes_(max_message_bytes) {}

bool MessageReader::Fail(base::Error error, std::uint64_t at) {
  error_ = std::move(error);
  error_offset_ = at;
  return false;
}

bool MessageReader::ReadFromSource(std::uint8_t* out, std::size_t n, std::size_t& got) {
  if (n == 0) return true;  // an empty payload may have no storage at all
  const std::size_t buffered = std::min(n, read_end_ - read_pos_);
  std::memcpy(out, read_buffer_.get() + read_pos_, buffered);
  read_pos_ += buffered;
  got += buffered;
  out += buffered;
  n -= buffered;
  while (n > 0) {
    IoResult r;
    std::size_t take = 0;
    if (n >= kReadBufferSize) {
      r = source_.Read({out, n});  // large reads bypass the buffer
      take = r.count;
    } else {
      r = source_.Read({read_buffer_.get(), kReadBufferSize});
      read_end_ = r.count;
      take = std::min(n, read_end_);
      std::memcpy(out, read_buffer_.get(), take);
      read_pos_ = take;
    }
    got += take;
    out += take;
    n -= take;
    if (n > 0 && (r.count == 0 || !r.error.ok())) {
      return Fail(Ended(r.error) ? base::UnexpectedEndOfStream() : r.error, payload_offset() + got);
    }
  }
  return true;
}

bool MessageReader::BorrowMessage() {
  const std::span<const std::uint8_t> held = source_.Peek();
  if (held.empty()) return false;
  const MessagePrefix prefix = ParseMessagePrefix(held, max_message_bytes_);
  if (prefix.status != MessagePrefix::Status::kComplete) return false;
  // The count is trusted only as far as the bytes the source holds: a message that does not
  // end within them is read, and its payload grows only as its bytes arrive.
  const std::uint64_t bytes = prefix.prefix_bytes + prefix.payload_bytes;
  if (held.size() < bytes) return false;
  source_.Consume(static_cast<std::size_t>(bytes));
  prefix_bytes_ = prefix.prefix_bytes;
  payload_data_ = held.data() + prefix.prefix_bytes;
  payload_size_ = static_cast<std::size_t>(prefix.payload_bytes);
  next_offset_ = offset_ + bytes;
  return true;
}

bool MessageReader::Next(bool end_allowed) {
  offset_ = next_offset_;
  prefix_bytes_ = 0;
  payload_size_ = 0;
  // Bytes read ahead come first; after them, a message the source holds whole is not copied.
  if (read_pos_ == read_end_ && BorrowMessage()) return true;
  if (!read_buffer_) read_buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
  // The count prefix: parsed where it lies in the read buffer, with more bytes read behind the
  // ones there until it is whole.
  MessagePrefix prefix;
  for (;;) {
    const std::size_t have = read_end_ - read_pos_;
    prefix = ParseMessagePrefix({read_buffer_.get() + read_pos_, have}, max_message_bytes_);
    if (prefix.status == MessagePrefix::Status::kComplete) break;
    if (prefix.status == MessagePrefix::Status::kError) return Fail(prefix.error, offset_);
    std::memmove(read_buffer_.get(), read_buffer_.get() + read_pos_, have);
    read_pos_ = 0;
    read_end_ = have;
    const IoResult r = source_.Read({read_buffer_.get() + have, kReadBufferSize - have});
    read_end_ += r.count;
    if (r.count == 0) {
      if (!Ended(r.error)) return Fail(r.error, offset_ + have);
      const bool clean = have == 0 && end_allowed;
      return Fail(clean ? base::EndOfStream() : base::UnexpectedEndOfStream(), offset_ + have);
    }
  }
  read_pos_ += prefix.prefix_bytes;
  prefix_bytes_ = prefix.prefix_bytes;
  const auto size = static_cast<std::size_t>(prefix.payload_bytes);
  next_offset_ = offset_ + prefix.prefix_bytes + size;
  if (read_end_ - read_pos_ >= size) {  // already whole in the read buffer: read it there
    payload_data_ = read_buffer_.get() + read_pos_;
    payload_size_ = size;
    read_pos_ += size;
    return true;
  }
  return ReadPayload(size);
}

bool MessageReader::ReadPayload(std::size_t size) {
  if (payload_capacity_ > kPayloadPiece && size < kPayloadPiece) {
    payload_.reset();  // give a past large message's memory back
    payload_capacity_ = 0;
  }
  // The payload grows as its bytes arrive, at most doubling each time. Its bytes are written
  // before they are read, so the storage is not cleared first.
  std::size_t have = 0;
  while (have < size) {
    const std::size_t piece = std::min(size - have, std::max(have, kFirstPiece));
    if (have + piece > payload_capacity_) {
      auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(have + piece);
      if (have > 0) std::memcpy(larger.get(), payload_.get(), have);
      payload_ = std::move(larger);
      payload_capacity_ = have + piece;
    }
    std::size_t got = have;
    if (!ReadFromSource(payload_.get() + have, piece, got)) return false;
    have += piece;
  }
  payload_data_ = payload_.get();
  payload_size_ = size;
  return true;
}

}  // namespace wire
