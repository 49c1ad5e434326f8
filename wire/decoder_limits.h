// DecoderLimits: every bound on what a peer can make a StreamDecoder spend, in one place.
//
// A stream decoder reads whatever its peer sends. Each limit below stops one way a peer could make
// the decoder spend far more time or memory than the bytes it sent; reaching one is an error value
// whose text names the limit, and it ends the stream as any decoding error does.
//
// The defaults are what the encoding itself allows where its rules set a bound (a payload under
// 2^33 bytes, nesting 10000 deep), and sane caps where they are silent. A program that knows what
// its peers legitimately send (the chat server) sets tighter ones.
#ifndef TALKERY_WIRE_DECODER_LIMITS_H_
#define TALKERY_WIRE_DECODER_LIMITS_H_

#include <cstddef>
#include <cstdint>

namespace wire {

// The encoding's own bounds: a message's payload is under 2^33 bytes, and values nest at most
// 10000 deep. Every bound on a message's size and on nesting is written in terms of these.
inline constexpr std::uint64_t kMaxMessageBytes = (std::uint64_t{1} << 33) - 1;
inline constexpr int kMaxNesting = 10000;

struct DecoderLimits {
  // Largest payload of one count-prefixed message. Stops a count that claims gigabytes from making
  // the reader reserve or wait for them. The encoding refuses 2^33 bytes and more in any case.
  std::uint64_t max_message_bytes = kMaxMessageBytes;

  // Deepest nesting of values inside values, and of type definitions inside definitions while
  // plans are built. The decoder keeps its own stack of frames (48 bytes a level) rather than
  // recursing, so this bounds that stack; a tighter limit makes deep input fail sooner. Reached:
  // "invalid nesting depth", followed by ": more than N levels (max_nesting)" when the limit is
  // tighter than the encoding's own 10000.
  int max_nesting = kMaxNesting;

  // Most type definitions received on one stream. Stops a peer from making the decoder keep an
  // ever-growing table of definitions (and the plans built from them) for the life of the
  // connection. The default lets a peer reach the nesting limit through types of its own, one
  // definition a level; max_definition_bytes bounds their memory in any case.
  std::size_t max_definitions = 16384;

  // Most bytes of definition messages received on one stream, counted with their count prefixes.
  // Stops a peer from filling the definitions table with a few huge definitions instead of many.
  // What the decoder keeps of them, with the matchers and skip plans built from them, is a small
  // multiple of these bytes.
  std::uint64_t max_definition_bytes = std::uint64_t{1} << 20;

  // Most fields in one received record definition. Stops a definition that makes every value of
  // the record cost a large matcher to build and walk.
  std::size_t max_record_fields = 4096;

  // Every other limit reached ends the stream with an error whose text ends in its name:
  // "(max_message_bytes)", "(max_definitions)", "(max_definition_bytes)", "(max_record_fields)".
};

}  // namespace wire

#endif  // TALKERY_WIRE_DECODER_LIMITS_H_
