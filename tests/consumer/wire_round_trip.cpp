// Encodes a record of this project's own with an installed talkery and decodes it back.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "wire/record.h"
#include "wire/span_source.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/vector_sink.h"

namespace inventory {

struct Part {
  std::string Name;
  std::uint32_t Count = 0;
  std::vector<std::string> Tags;
  std::map<std::string, double> Prices;
  friend bool operator==(const Part&, const Part&) = default;
};
WIRE_RECORD(inventory, Part, Name, Count, Tags, Prices);

}  // namespace inventory

namespace {

int Fail(const char* what, const base::Error& error) {
  std::fprintf(stderr, "wire_round_trip: %s: %s\n", what, error.text().c_str());
  return 1;
}

}  // namespace

int main() {
  const inventory::Part sent{"bolt", 40, {"m6", "steel"}, {{"each", 0.25}, {"box", 9.5}}};
  // What the encoder writes is kept in memory; the decoder then reads it where it lies.
  wire::VectorSink stream;
  wire::StreamEncoder encoder(stream);
  if (base::Error e = encoder.Encode(sent); !e.ok()) return Fail("encode", e);
  if (base::Error e = encoder.Encode(sent); !e.ok()) return Fail("encode again", e);

  wire::SpanSource source(stream.bytes());
  wire::StreamDecoder decoder(source);
  for (int i = 0; i < 2; ++i) {
    inventory::Part received;
    if (base::Error e = decoder.Decode(received); !e.ok()) return Fail("decode", e);
    if (!(received == sent)) {
      std::fprintf(stderr, "wire_round_trip: the record decoded differs from the one encoded\n");
      return 1;
    }
  }
  inventory::Part none;
  if (base::Error e = decoder.Decode(none); !e.Is(base::Error::Code::kEndOfStream)) {
    return Fail("expected the end of the stream", e);
  }
  std::puts("wire_round_trip: ok");
  return 0;
}
