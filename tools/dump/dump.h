// Dump: prints every message of a stream of the wire encoding without knowing its types.
//
// The stream is read message by message. Each definition is printed (type number, kind, name,
// fields) and kept, so that each value can be printed with its type's name and field names: numbers
// as numbers, text escaped so that no byte of it can act on a terminal, byte strings in hex, nested
// values indented. Every message is introduced by its byte offset in the input. With `json` each
// message is one JSON object on a line of its own instead.
//
// Damaged input is printed as far as it can be read, then the error and the byte offset where
// reading stopped. Whatever the input, the dump ends: work and memory stay within a fixed multiple
// of the bytes read, under the decoder's limits (message size, nesting depth, the number and bytes
// of definitions, fields per record). Nesting is followed on an explicit stack, never by recursion.
#ifndef TALKERY_TOOLS_DUMP_DUMP_H_
#define TALKERY_TOOLS_DUMP_DUMP_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "wire/byte_io.h"
#include "wire/decoder_limits.h"

namespace dump {

struct Options {
  bool json = false;
  wire::DecoderLimits limits;
};

// Where the dump's text goes, a piece at a time.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view text) = 0;
};

struct Outcome {
  base::Error error;               // ok when the input was read to a clean end
  std::uint64_t error_offset = 0;  // where reading stopped, in bytes from the start of the input
  std::uint64_t messages = 0;      // messages read whole
};

// Reads `input` to its end, printing every message to `out`. On an error the messages before it
// and the part of the failing message that could be read are printed, then a last line with the
// error and its offset.
Outcome Dump(wire::ByteSource& input, Output& out, const Options& options = {});

}  // namespace dump

#endif  // TALKERY_TOOLS_DUMP_DUMP_H_
