// The floor of the side-by-side benchmark: a hand-written length-prefixed codec of a chat history.
//
// A message is a 4-byte count of records, then each text as a 4-byte length and its bytes. The
// encoder sizes its buffer once for the whole message and keeps it from one message to the next;
// the decoder reads its bytes where they lie. Nothing is checked beyond what keeps the decoder
// inside its input: this is what the least a codec of these records must do costs.
#ifndef TALKERY_BENCH_HAND_CODEC_H_
#define TALKERY_BENCH_HAND_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "chat/records.h"

namespace bench {

// The encoder's output buffer, grown when a message does not fit and otherwise reused.
class HandBuffer {
 public:
  std::uint8_t* Prepare(std::size_t n);
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

void HandEncode(const chat::GetHistoryReply& reply, HandBuffer& out);

// Appends the records of `in` to `reply`; false when `in` is cut short.
bool HandDecode(std::span<const std::uint8_t> in, chat::GetHistoryReply& reply);

}  // namespace bench

#endif  // TALKERY_BENCH_HAND_CODEC_H_
