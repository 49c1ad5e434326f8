#include "wire/message_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "wire/decoder_limits.h"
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

// The damage of a count that ParseMessagePrefix refused, at `offset`.
MessageDamage CountDamage(const MessagePrefix& prefix, std::uint64_t offset) {
  MessageDamage damage;
  damage.kind = prefix.too_large ? MessageDamage::Kind::kTooLarge : MessageDamage::Kind::kBadCount;
  damage.offset = offset;
  if (prefix.too_large) {
    damage.payload_bytes = prefix.payload_bytes;
    if (prefix.payload_bytes <= kMaxMessageBytes) damage.limit = "max_message_bytes";
  }
  damage.error = prefix.error;
  return damage;
}

}  // namespace

FirstMessage MessageReader::First(std::span<const std::uint8_t> bytes,
                                  std::uint64_t max_message_bytes, std::uint64_t offset) {
  FirstMessage first;
  const MessagePrefix prefix = ParseMessagePrefix(bytes, max_message_bytes);
  if (prefix.status == MessagePrefix::Status::kError) {
    first.status = FirstMessage::Status::kDamaged;
    first.damage = CountDamage(prefix, offset);
    return first;
  }
  if (prefix.status == MessagePrefix::Status::kNeedMore) return first;
  // The count is trusted only as far as the bytes at hand.
  if (bytes.size() - prefix.prefix_bytes < prefix.payload_bytes) return first;
  first.status = FirstMessage::Status::kWhole;
  first.bytes = prefix.prefix_bytes + prefix.payload_bytes;
  first.payload =
      bytes.subspan(prefix.prefix_bytes, static_cast<std::size_t>(prefix.payload_bytes));
  return first;
}

MessageReader::MessageReader(ByteSource& source, std::uint64_t max_message_bytes)
    : source_(source), max_message_bytes_(max_message_bytes) {}

bool MessageReader::Fail(MessageDamage::Kind kind, base::Error error, std::uint64_t at) {
  damage_ = {};
  damage_.kind = kind;
  damage_.error = std::move(error);
  damage_.offset = at;
  if (kind == MessageDamage::Kind::kEndInPayload) damage_.payload_bytes = payload_size_;
  // What a failed read left behind is no payload: at most a part of one, or an earlier one's.
  payload_data_ = nullptr;
  payload_size_ = 0;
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
      if (!Ended(r.error))
        return Fail(MessageDamage::Kind::kSource, r.error, payload_offset() + got);
      return Fail(MessageDamage::Kind::kEndInPayload, base::UnexpectedEndOfStream(),
                  payload_offset() + got);
    }
  }
  return true;
}

bool MessageReader::BorrowMessage() {
  const std::span<const std::uint8_t> held = source_.Peek();
  if (held.empty()) return false;
  // The prefix alone, without First's report of damage: this is the path of every lent message,
  // and damage is found again, and reported, on the path that reads.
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
    if (prefix.status == MessagePrefix::Status::kError) {
      damage_ = CountDamage(prefix, offset_);
      return false;
    }
    std::memmove(read_buffer_.get(), read_buffer_.get() + read_pos_, have);
    read_pos_ = 0;
    read_end_ = have;
    const IoResult r = source_.Read({read_buffer_.get() + have, kReadBufferSize - have});
    read_end_ += r.count;
    if (r.count == 0) {
      if (!Ended(r.error)) return Fail(MessageDamage::Kind::kSource, r.error, offset_ + have);
      if (have > 0) {
        return Fail(MessageDamage::Kind::kEndInCount, base::UnexpectedEndOfStream(),
                    offset_ + have);
      }
      return Fail(MessageDamage::Kind::kEnd,
                  end_allowed ? base::EndOfStream() : base::UnexpectedEndOfStream(), offset_);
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
  payload_size_ = size;  // the count, for the damage of a payload cut short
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
