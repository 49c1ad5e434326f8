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

// A source may also lend the bytes it already holds in memory, so that a reader decodes them where
// they lie instead of copying them out with Read:
//   - Peek() shows the bytes Read would give next, as many as the source holds at hand, without
//     taking them. Empty: nothing at hand, or a source that does not lend (the default).
//   - Consume(n) takes the first n of the bytes Peek last showed, as a Read of n bytes would;
//     n is at most their number.
// The bytes Peek shows stay where they are, unchanged, until the next Read or Peek on the source
// (or until its owner adds to it): a reader may go on reading them after Consume. Lending and
// reading may be mixed; both take the bytes in one order.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most bytes.size() bytes. At the clean end of the source it returns
  // count 0 with base::EndOfStream(); any other failure is returned as its own error. A result
  // may carry bytes and an error together.
  virtual IoResult Read(std::span<std::uint8_t> bytes) = 0;

  virtual std::span<const std::uint8_t> Peek() { return {}; }
  virtual void Consume(std::size_t n) { (void)n; }
};

}  // namespace wire

#endif  // TALKERY_WIRE_BYTE_IO_H_
