// Helpers for the wire tests: the messages a chat server sends, and in-memory sinks and sources.
// The encoding's bytes written by hand are in bench/encoded_bytes.h, shared with the benchmarks.
#ifndef TALKERY_TESTS_WIRE_WIRE_TEST_UTIL_H_
#define TALKERY_TESTS_WIRE_WIRE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bench/encoded_bytes.h"
#include "wire/byte_io.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"

namespace wiretest {

// The definitions a chat server sends before its first GetHistoryReply and SendMessageReply,
// under numbers of its own choosing.
struct ServerNumbers {
  std::int32_t response = 0;
  std::int32_t get_history_reply = 0;
  std::int32_t send_message_reply = 0;
  std::int32_t history = 0;  // the list of messages
  std::int32_t message = 0;
};
inline std::string MessageDefs(const ServerNumbers& n) {
  return ListDef(n.history, "[]shared.Message", n.message) +
         RecordDef(n.message, "Message", {{"Sender", 6}, {"Content", 6}});
}

// Records every Write separately, so tests can check one write per message.
class RecordingSink : public wire::ByteSink {
 public:
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    if (!fail_with_.ok()) return {0, fail_with_};
    writes_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {bytes.size(), {}};
  }

  // Every later Write fails with `error` and writes nothing.
  void FailWith(base::Error error) { fail_with_ = std::move(error); }

  const std::vector<std::string>& writes() const { return writes_; }
  std::string bytes() const {
    std::string all;
    for (const auto& w : writes_)
      all += w;
    return all;
  }
  void Clear() { writes_.clear(); }

 private:
  std::vector<std::string> writes_;
  base::Error fail_with_;
};

// Whether a test source also lends the bytes it holds (Peek and Consume), as a source that holds
// its bytes in memory does, or only copies them out through Read.
enum class Lending : std::uint8_t { kNo, kYes };

inline const char* LendingName(Lending lending) {
  return lending == Lending::kYes ? "lent" : "read";
}

// Reads from a byte string, at most `max_per_read` bytes per Read. At its end it returns
// `end_error` (base::EndOfStream() unless set otherwise). When lending, it shows at most
// `max_per_read` bytes at a time too, so that a message may be lent only in part.
class StringSource : public wire::ByteSource {
 public:
  explicit StringSource(std::string bytes,
                        std::size_t max_per_read = std::numeric_limits<std::size_t>::max(),
                        Lending lending = Lending::kNo)
      : bytes_(std::move(bytes)), max_per_read_(max_per_read), lending_(lending) {}

  wire::IoResult Read(std::span<std::uint8_t> out) override {
    if (position_ == bytes_.size()) return {0, end_error_};
    const std::size_t n = std::min({out.size(), bytes_.size() - position_, max_per_read_});
    std::memcpy(out.data(), bytes_.data() + position_, n);
    position_ += n;
    return {n, {}};
  }
  std::span<const std::uint8_t> Peek() override {
    if (lending_ == Lending::kNo) return {};
    shown_ = std::min(bytes_.size() - position_, max_per_read_);
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()) + position_, shown_};
  }
  void Consume(std::size_t n) override {
    // A reader that consumes more than it was shown is broken past any test's recovery; without
    // gtest here (benchmarks share this header), the program stops.
    if (n > shown_) {
      std::fprintf(stderr, "StringSource: a reader consumed %zu bytes of %zu shown\n", n, shown_);
      std::abort();
    }
    position_ += n;
    shown_ -= n;
  }

  void SetEndError(base::Error error) { end_error_ = std::move(error); }
  std::size_t consumed() const { return position_; }

 private:
  std::string bytes_;
  std::size_t max_per_read_;
  Lending lending_;
  std::size_t shown_ = 0;  // bytes shown by the last Peek and not yet consumed
  std::size_t position_ = 0;
  base::Error end_error_ = base::EndOfStream();
};

// A sink and a source over one buffer: what an encoder writes, a decoder then reads. Reading past
// the written bytes reports the end of the stream.
class Pipe : public wire::ByteSink, public wire::ByteSource {
 public:
  explicit Pipe(std::size_t max_per_read = std::numeric_limits<std::size_t>::max())
      : max_per_read_(max_per_read) {}

  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ++writes_;
    return {bytes.size(), {}};
  }
  wire::IoResult Read(std::span<std::uint8_t> out) override {
    if (position_ == buffer_.size()) return {0, base::EndOfStream()};
    const std::size_t n = std::min({out.size(), buffer_.size() - position_, max_per_read_});
    std::memcpy(out.data(), buffer_.data() + position_, n);
    position_ += n;
    return {n, {}};
  }

  // Adds bytes that no encoder wrote (a hand-made message).
  void Inject(std::string_view bytes) { buffer_.append(bytes); }
  std::size_t writes() const { return writes_; }
  const std::string& buffer() const { return buffer_; }

 private:
  std::string buffer_;
  std::size_t position_ = 0;
  std::size_t writes_ = 0;
  std::size_t max_per_read_;
};

// An encoder and a decoder joined by a pipe, each with its own fresh registry, as two processes
// on either end of a connection.
struct Loopback {
  explicit Loopback(std::size_t max_per_read = std::numeric_limits<std::size_t>::max())
      : pipe(max_per_read) {}

  wire::TypeRegistry writer_registry;
  wire::TypeRegistry reader_registry;
  Pipe pipe;
  wire::StreamEncoder encoder{pipe, writer_registry};
  wire::StreamDecoder decoder{pipe, reader_registry};
};

// A decoder over fixed bytes with its own fresh registry.
struct Reader {
  explicit Reader(std::string bytes,
                  std::size_t max_per_read = std::numeric_limits<std::size_t>::max(),
                  Lending lending = Lending::kNo)
      : source(std::move(bytes), max_per_read, lending) {}
  Reader(std::string bytes, Lending lending)
      : Reader(std::move(bytes), std::numeric_limits<std::size_t>::max(), lending) {}

  wire::TypeRegistry registry;
  StringSource source;
  wire::StreamDecoder decoder{source, registry};
};

}  // namespace wiretest

#endif  // TALKERY_TESTS_WIRE_WIRE_TEST_UTIL_H_
