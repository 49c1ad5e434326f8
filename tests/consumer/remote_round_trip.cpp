// Writes a call with an installed talkery's call framing over a connection of this project's
// own, then reads the call header and the argument record back.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/call_headers.h"
#include "remote/connection.h"
#include "remote/stream_call_codec.h"
#include "wire/record.h"
#include "wire/stream_decoder.h"

namespace weather {

struct Report {
  std::string Station;
  double Celsius = 0;
  // Lets main compare the record read back with the original field by field.
  friend bool operator==(const Report&, const Report&) = default;
};
WIRE_RECORD(weather, Report, Station, Celsius);

}  // namespace weather

namespace {

// Keeps what is written; nothing comes back.
class Recorder final : public remote::Connection {
 public:
  // Writes into the caller's vector because the codec takes ownership of this object; the bytes
  // must still be there once both are gone.
  explicit Recorder(std::vector<std::uint8_t>& written) : written_(written) {}
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    // Reports the full count, so the writer sees neither a short write nor an error.
    return {bytes.size(), {}};
  }
  wire::IoResult Read(std::span<std::uint8_t>) override { return {0, base::EndOfStream()}; }
  base::Error Close() override { return {}; }

 private:
  std::vector<std::uint8_t>& written_;
};

class Reader final : public wire::ByteSource {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  // Copies as much as fits and moves `pos_` on, so a large record may be fetched in several reads.
  // End of stream is reported once all bytes have been handed out.
  wire::IoResult Read(std::span<std::uint8_t> out) override {
    if (pos_ == bytes_.size()) return {0, base::EndOfStream()};
    std::size_t n = 0;
    for (; n < out.size() && pos_ < bytes_.size(); ++n)
      out[n] = bytes_[pos_++];
    return {n, {}};
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
};

// Returns 1 so that main can print the reason and leave with a failing exit status in one
// statement.
int Fail(const char* what, const base::Error& error) {
  std::fprintf(stderr, "remote_round_trip: %s: %s\n", what, error.text().c_str());
  return 1;
}

}  // namespace

int main() {
  std::vector<std::uint8_t> written;
  // -3.5 has an exact binary form, so the comparison at the end can be exact.
  const weather::Report report{"Ushuaia", -3.5};
  {
    // The block ends the codec's life, and that of the Recorder inside it, before the bytes are
    // read.
    remote::StreamCallCodec codec(std::make_unique<Recorder>(written));
    const remote::Request header{"Weather.Report", 7};
    if (base::Error e = codec.WriteRequest(header, wire::ConstRef(report)); !e.ok()) {
      return Fail("write the call", e);
    }
    (void)codec.Close();
  }

  // The reader refers to `written` without copying it, so the vector must not change from here on.
  Reader source(written);
  wire::StreamDecoder decoder(source);
  remote::Request header;
  weather::Report args;
  // One decoder reads both records, in the order in which the call was written: header first, then
  // argument.
  if (base::Error e = decoder.Decode(header); !e.ok()) return Fail("read the header", e);
  if (base::Error e = decoder.Decode(args); !e.ok()) return Fail("read the argument", e);
  if (header.ServiceMethod != "Weather.Report" || header.Seq != 7 || !(args == report)) {
    std::fprintf(stderr, "remote_round_trip: the call read back differs from the one written\n");
    return 1;
  }
  std::puts("remote_round_trip: ok");
  return 0;
}
