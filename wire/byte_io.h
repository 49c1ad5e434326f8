// ByteSink and ByteSource: where a stream encoder writes and a stream decoder reads.
#ifndef TALKERY_WIRE_BYTE_IO_H_
#define TALKERY_WIRE_BYTE_IO_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace wire {

struct IoResult {
  std::size_t count = 0;  // bytes written or read
  base::Error error;      // set when fewer bytes than asked were moved for a reason
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes` or reports why not. A result with count < bytes.size() carries an error.
  virtual IoResult Write(std::span<const std::uint8_t> bytes) = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most bytes.size() bytes. At the clean end of the source it returns
  // count 0 with base::EndOfStream(); any other failure is returned as its own error. A result
  // may carry bytes and an error together.
  virtual IoResult Read(std::span<std::uint8_t> bytes) = 0;
};

}  // namespace wire

#endif  // TALKERY_WIRE_BYTE_IO_H_
