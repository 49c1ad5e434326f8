// StreamDecoder: reads count-prefixed messages from one stream into local values.
//
// Decode reads the definition messages that precede a value, keeps them for the life of the
// stream, and decodes the value into the destination, pairing record fields by name. With no
// destination the value is read and skipped. At the clean end of the stream, before the first
// byte of a message, Decode returns base::EndOfStream().
#ifndef TALKERY_WIRE_STREAM_DECODER_H_
#define TALKERY_WIRE_STREAM_DECODER_H_

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "wire/byte_io.h"
#include "wire/decoder_limits.h"
#include "wire/type_registry.h"
#include "wire/value.h"

namespace wire {

// How many matchers and skip plans a decoder has built; they are built once per stream and type.
struct DecoderStats {
  std::uint64_t matchers_built = 0;
  std::uint64_t skip_plans_built = 0;
};

class StreamDecoder {
 public:
  // `source` and `registry` are borrowed and must outlive the decoder. The registry only supplies
  // the texts of type numbers in error messages; decoding never assigns numbers.
  explicit StreamDecoder(ByteSource& source, TypeRegistry& registry = TypeRegistry::Global());
  // As above, within `limits` instead of the defaults.
  StreamDecoder(ByteSource& source, const DecoderLimits& limits,
                TypeRegistry& registry = TypeRegistry::Global());
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Reads one value (and the definitions before it) into `destination`; an empty destination
  // skips the value.
  base::Error Decode(ValueRef destination);
  base::Error Skip() { return Decode(ValueRef{}); }

  template <typename T>
  base::Error Decode(T& destination) {
    return Decode(Ref(destination));
  }

  DecoderStats stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wire

#endif  // TALKERY_WIRE_STREAM_DECODER_H_
