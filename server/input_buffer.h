// InputBuffer: the bytes received on one stream, cut into whole messages before a decoder sees
// them.
//
// Received bytes are appended as they come; each message is framed (by the encoding's one reader
// of messages, wire::MessageReader::First) as soon as its bytes are there, and a count over the
// limit is refused before any of its payload is awaited. The buffer is the stream decoder's source,
// but it hands out only bytes of messages that are whole: the owner calls Decode once values() says
// a value message is whole, and a decoder then never meets the end of the bytes inside a message. A
// value message is one whose type number is not negative; the definition messages before it are
// taken by the same Decode.
#ifndef TALKERY_SERVER_INPUT_BUFFER_H_
#define TALKERY_SERVER_INPUT_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "wire/byte_io.h"

namespace server {

// Whether a whole message's payload is a definition (its type number is negative). A payload that
// does not begin with a number counts as a value, for the decoder to refuse.
bool IsDefinition(std::span<const std::uint8_t> payload);

class InputBuffer final : public wire::ByteSource {
 public:
  explicit InputBuffer(std::uint64_t max_payload) : max_payload_(max_payload) {}

  // Appends received bytes and finds the messages they complete. Fails, for good, on a count that
  // is malformed or over the limit.
  base::Error Append(std::span<const std::uint8_t> bytes);

  // Whole value messages not yet taken; TookValue() after each Decode.
  std::size_t values() const { return values_; }
  void TookValue() {
    if (values_ > 0) --values_;
    definitions_ = 0;
  }
  // Whole definition messages after the last whole value message.
  std::size_t definitions() const { return definitions_; }

  // Bytes held: of whole messages not yet handed out, and of a message not yet whole.
  std::size_t held() const { return bytes_.size() - read_; }
  // Whether bytes of a message that is not yet whole are held.
  bool partial() const { return whole_end_ < bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  // Gives the memory back when nothing is held.
  void Release();

  // Hands out bytes of whole messages only; past them, an error.
  wire::IoResult Read(std::span<std::uint8_t> out) override;
  // Lends the bytes of the whole messages not yet handed out, so that the decoder reads each one
  // where it lies. They stay put until the next Append.
  std::span<const std::uint8_t> Peek() override {
    return {bytes_.data() + read_, whole_end_ - read_};
  }
  void Consume(std::size_t n) override { read_ += std::min(n, whole_end_ - read_); }

 private:
  void Parse();

  const std::uint64_t max_payload_;
  std::vector<std::uint8_t> bytes_;
  std::size_t read_ = 0;       // bytes handed out to the decoder
  std::size_t whole_end_ = 0;  // end of the last whole message
  std::size_t values_ = 0;
  std::size_t definitions_ = 0;
  base::Error error_;
};

}  // namespace server

#endif  // TALKERY_SERVER_INPUT_BUFFER_H_
