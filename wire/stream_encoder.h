// StreamEncoder: writes values onto one stream as count-prefixed messages.
//
// Before the first value of a type, Encode writes the type's definition message and those of the
// types it refers to (once per stream), then the value message. Each message reaches the sink in a
// single Write carrying its count and payload together. Encode is safe to call from several
// threads; the messages of one Encode are never interleaved with another's.
#ifndef TALKERY_WIRE_STREAM_ENCODER_H_
#define TALKERY_WIRE_STREAM_ENCODER_H_

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "wire/byte_io.h"
#include "wire/type_registry.h"
#include "wire/value.h"

namespace wire {

class StreamEncoder {
 public:
  // `sink` and `registry` are borrowed and must outlive the encoder.
  explicit StreamEncoder(ByteSink& sink, TypeRegistry& registry = TypeRegistry::Global());
  ~StreamEncoder();
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // Writes the definitions `value`'s type still needs on this stream, then the value. An empty
  // reference is refused with "cannot encode nil value" and nothing is written.
  base::Error Encode(ConstValueRef value);
  base::Error Encode(ValueRef value) { return Encode(ConstValueRef(value)); }

  template <typename T>
  base::Error Encode(const T& value) {
    return Encode(ConstRef(value));
  }

  // Writes the definitions values of `type` still need on this stream, and no value: for a writer
  // that sends values encoded elsewhere (with the same registry) after them.
  base::Error Define(const LocalType& type);
  template <typename T>
  base::Error Define() {
    return Define(LocalTypeOf<T>());
  }

  // The most bytes of buffer the encoder keeps between messages; one grown past it for a large
  // message is given back once that message is written. Unbounded by default, so that a stream of
  // large messages does not allocate its buffer again for each.
  void set_retained_buffer(std::size_t bytes);
  // Bytes of buffer the encoder holds now.
  std::size_t buffer_capacity() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wire

#endif  // TALKERY_WIRE_STREAM_ENCODER_H_
