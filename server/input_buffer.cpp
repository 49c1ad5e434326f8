/*
 * Cuts a stream's received bytes into whole messages and serves them to the decoder. Append adds
 * bytes at the back and Parse moves whole_end_ past each message that is now complete; Read copies
 * from read_ up to whole_end_ and no further, so read_ <= whole_end_ <= bytes_.size() holds
 * throughout. A framing error is kept in error_ and refuses every later Append.
 */
#include "server/input_buffer.h"

#include <algorithm>
#include <cstring>

#include "wire/integer_forms.h"
#include "wire/message_reader.h"

namespace server {

bool IsDefinition(std::span<const std::uint8_t> payload) {
  const wire::UintRead id = wire::ReadUint(payload.data(), payload.size());
  return id.status == wire::UintStatus::kOk && wire::UnfoldSign(id.value) < 0;
}

base::Error InputBuffer::Append(std::span<const std::uint8_t> bytes) {
  if (!error_.ok()) return error_;
  // Bytes already handed out are dropped first, when that halves the buffer at least.
  if (read_ > 0 && read_ >= bytes_.size() / 2) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(read_));
    // Both offsets move with the bytes: with 100 held, read_ 60 and whole_end_ 80, the erase
    // leaves 40, read_ 0 and whole_end_ 20.
    whole_end_ -= read_;
    read_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  Parse();
  return error_;
}

void InputBuffer::Parse() {
  while (error_.ok() && whole_end_ < bytes_.size()) {
    const wire::FirstMessage first = wire::MessageReader::First(
        {bytes_.data() + whole_end_, bytes_.size() - whole_end_}, max_payload_);
    if (first.status == wire::FirstMessage::Status::kNeedMore) return;
    if (first.status == wire::FirstMessage::Status::kDamaged) {
      error_ = first.damage.error;
      return;
    }
    if (IsDefinition(first.payload)) {
      ++definitions_;
    } else {
      ++values_;
    }
    whole_end_ += static_cast<std::size_t>(first.bytes);
  }
}

void InputBuffer::Release() {
  if (held() != 0) return;
  // Swapping with an empty vector gives the storage back, where clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(bytes_);
  read_ = whole_end_ = 0;
}

wire::IoResult InputBuffer::Read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), whole_end_ - read_);
  if (n == 0) return {0, base::UnexpectedEndOfStream()};
  std::memcpy(out.data(), bytes_.data() + read_, n);
  read_ += n;
  return {n, {}};
}

}  // namespace server
