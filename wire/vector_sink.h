// VectorSink: a ByteSink that keeps every byte written to it in memory, the counterpart of
// SpanSource: encode into one, and a SpanSource over its bytes reads them back.
#ifndef TALKERY_WIRE_VECTOR_SINK_H_
#define TALKERY_WIRE_VECTOR_SINK_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "wire/byte_io.h"

namespace wire {

class VectorSink final : public ByteSink {
 public:
  IoResult Write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    ++writes_;
    return {bytes.size(), {}};
  }

  // Every byte written since the sink was made or last cleared.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t writes() const { return writes_; }
  // The bytes, leaving the sink empty.
  std::vector<std::uint8_t> Take() {
    writes_ = 0;
    return std::exchange(bytes_, {});
  }
  void Clear() {
    bytes_.clear();  // the storage is kept for the next bytes
    writes_ = 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t writes_ = 0;
};

}  // namespace wire

#endif  // TALKERY_WIRE_VECTOR_SINK_H_
