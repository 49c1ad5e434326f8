// Feeds arbitrary bytes to a stream decoder as a peer would: definitions and values in any order,
// read into the reply records, into a record of every kind, and with no destination at all. Any
// crash, hang, sanitizer report or runaway allocation is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chat/records.h"
#include "remote/call_headers.h"
#include "wire/stream_decoder.h"

namespace fuzz {

struct Everything {
  bool B = false;
  std::int8_t I8 = 0;
  std::int64_t I64 = 0;
  std::uint16_t U16 = 0;
  float F32 = 0;
  double F64 = 0;
  std::complex<float> C64;
  std::string S;
  std::vector<std::uint8_t> Bytes;
  std::vector<std::string> Texts;
  std::array<std::int32_t, 3> Triple{};
  std::map<std::string, std::int32_t> Counts;
  std::unique_ptr<Everything> Next;
  std::vector<Everything> Children;
  std::optional<chat::Message> Maybe;
};
WIRE_RECORD(fuzz, Everything, B, I8, I64, U16, F32, F64, C64, S, Bytes, Texts, Triple, Counts, Next,
            Children, Maybe);

// When it lends, the decoder reads whole messages where they lie and the rest through Read.
class MemorySource : public wire::ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size, bool lends)
      : data_(data), size_(size), lends_(lends) {}
  wire::IoResult Read(std::span<std::uint8_t> out) override {
    if (pos_ == size_) return {0, base::EndOfStream()};
    // Short reads exercise the decoder's buffering.
    const std::size_t n = std::min({out.size(), size_ - pos_, std::size_t{777}});
    std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  std::span<const std::uint8_t> Peek() override {
    if (!lends_) return {};
    return {data_ + pos_, size_ - pos_};
  }
  void Consume(std::size_t n) override { pos_ += std::min(n, size_ - pos_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  bool lends_;
  std::size_t pos_ = 0;
};

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the destinations and, by its top bit, whether the source lends; the
  // rest is the stream.
  const std::uint8_t mode = data[0];
  fuzz::MemorySource source(data + 1, size - 1, (mode & 0x80) != 0);
  wire::StreamDecoder decoder(source);
  for (int i = 0; i < 64; ++i) {
    base::Error err;
    switch ((mode + i) % 6) {
      case 0: {
        remote::Response header;
        err = decoder.Decode(header);
        break;
      }
      case 1: {
        chat::GetHistoryReply reply;
        err = decoder.Decode(reply);
        break;
      }
      case 2: {
        chat::SendMessageReply reply;
        err = decoder.Decode(reply);
        break;
      }
      case 3: {
        fuzz::Everything everything;
        err = decoder.Decode(everything);
        break;
      }
      case 4: {
        std::vector<chat::Message> list;
        err = decoder.Decode(list);
        break;
      }
      default:
        err = decoder.Skip();
        break;
    }
    if (err.Is(base::Error::Code::kEndOfStream) ||
        err.Is(base::Error::Code::kUnexpectedEndOfStream)) {
      break;
    }
  }
  return 0;
}
