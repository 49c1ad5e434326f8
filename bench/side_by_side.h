// Shared by the side-by-side benchmark's files: the test data and the registration of the calls.
#ifndef TALKERY_BENCH_SIDE_BY_SIDE_H_
#define TALKERY_BENCH_SIDE_BY_SIDE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chat/records.h"
#include "wire/byte_io.h"

namespace bench {

// A history of `n` messages, all different: an 8-byte Sender and a 64-byte Content each.
chat::GetHistoryReply MakeHistory(std::size_t n);

// A sink that keeps every byte written to it.
class VectorSink final : public wire::ByteSink {
 public:
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {bytes.size(), {}};
  }
  std::vector<std::uint8_t> bytes_;
};

// Registers the call rows: calls to a talkery-server (the binary named by TALKERY_SERVER) and a
// raw TCP exchange of the same byte sizes.
void RegisterCallBenchmarks();

}  // namespace bench

#endif  // TALKERY_BENCH_SIDE_BY_SIDE_H_
