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
#include "wire/span_source.h"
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

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the destinations and, by its top bit, whether the source lends; the
  // rest is the stream.
  const std::uint8_t mode = data[0];
  // When it lends, the decoder reads whole messages where they lie and the rest through Read;
  // short reads exercise its buffering.
  wire::SpanSource source({data + 1, size - 1}, {.max_read = 777, .lends = (mode & 0x80) != 0});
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
