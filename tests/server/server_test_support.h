// Helpers for the server tests: bytes as text, a raw TCP client that writes calls and
// reads replies with the wire encoder and decoder, and a server running inside the test process.
#ifndef TALKERY_TESTS_SERVER_SERVER_TEST_SUPPORT_H_
#define TALKERY_TESTS_SERVER_SERVER_TEST_SUPPORT_H_

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "chat/records.h"
#include "remote/call_headers.h"
#include "server/chat_history.h"
#include "server/logger.h"
#include "server/server.h"
#include "wire/byte_io.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/vector_sink.h"

namespace servertest {

// The file size limit lowered to `bytes` while it lives, so that the system refuses a write
// beyond them as a full disk would; set() is setrlimit's result.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
  }
  ~FileSizeLimit() { Lift(); }
  int set(std::uintmax_t bytes) {
    rlimit tight = old_;
    tight.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &tight);
  }
  void Lift() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

// Bytes from a string of characters.
inline std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes a sink collected as a string of characters, which the tests compare and cut as text.
inline std::string Text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A logger whose lines the test can read.
class LogCapture {
 public:
  server::Logger& logger() { return logger_; }
  std::vector<std::string> Lines() const;
  // Waits up to `timeout` for a line containing every one of `parts`; returns it, or empty.
  std::string WaitFor(std::vector<std::string> parts,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  server::Logger logger_{[this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }};
};

// Prints a log's lines on standard error, each after `name` and ": ", when the test running as
// it goes has failed. Declared right after the log, so that the servers writing to it are gone
// first and their last lines are there too.
class DumpLogOnFailure {
 public:
  DumpLogOnFailure(const LogCapture& log, const char* name) : log_(log), name_(name) {}
  DumpLogOnFailure(const DumpLogOnFailure&) = delete;
  DumpLogOnFailure& operator=(const DumpLogOnFailure&) = delete;
  ~DumpLogOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    for (const std::string& line : log_.Lines())
      std::cerr << name_ << ": " << line;
  }

 private:
  const LogCapture& log_;
  const char* name_;
};

// A TCP client speaking the call framing by hand, with a 10-second receive time-out so that a
// failing test never hangs.
class RawClient final : public wire::ByteSource, public wire::ByteSink {
 public:
  // Connects to 127.0.0.1:`port`; empty on failure.
  static std::unique_ptr<RawClient> Connect(std::uint16_t port);
  ~RawClient() override;

  wire::IoResult Read(std::span<std::uint8_t> bytes) override;
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override;

  // Encodes a call (header and argument) into the pending bytes; Flush sends them in one write.
  template <typename Args>
  void Queue(std::string_view method, std::uint64_t seq, const Args& args) {
    remote::Request request{std::string(method), seq};
    errors_.push_back(encoder_.Encode(request));
    errors_.push_back(encoder_.Encode(args));
  }
  // Sends what Queue collected; false if encoding or writing failed.
  bool Flush();
  // Sends raw bytes.
  bool Send(std::string_view bytes);

  template <typename Args>
  bool Call(std::string_view method, std::uint64_t seq, const Args& args) {
    Queue(method, seq, args);
    return Flush();
  }

  base::Error ReadHeader(remote::Response& header) { return decoder_.Decode(header); }
  template <typename Reply>
  base::Error ReadBody(Reply& reply) {
    return decoder_.Decode(reply);
  }
  base::Error SkipBody() { return decoder_.Skip(); }

  // One call, answered: header error text (empty on success) and the reply.
  template <typename Args, typename Reply>
  base::Error RoundTrip(std::string_view method, std::uint64_t seq, const Args& args, Reply& reply,
                        remote::Response& header) {
    if (!Call(method, seq, args)) return base::Error::Failure("send failed");
    header = {};
    if (base::Error e = ReadHeader(header); !e.ok()) return e;
    if (!header.Error.empty()) return SkipBody();
    return ReadBody(reply);
  }

  // Whether the server ends the connection within `timeout`: reads and drops everything until the
  // end of the stream or a reset.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Closes the connection with a reset, as the system does for a killed process with unread data.
  void Abort();

  int fd() const { return fd_; }

 private:
  explicit RawClient(int fd);

  int fd_;
  wire::VectorSink pending_;
  std::vector<base::Error> errors_;
  wire::StreamEncoder encoder_;
  wire::StreamDecoder decoder_;
};

// A server on 127.0.0.1 and a free port, running on a thread of the test.
class RunningServer {
 public:
  static std::unique_ptr<RunningServer> Start(server::ServerConfig config, LogCapture& log);
  ~RunningServer();
  std::uint16_t port() const { return server_->port(); }
  server::ServerStats stats() const { return server_->stats(); }
  // Waits up to 20 seconds for `condition` on the server's stats; returns whether it came.
  bool WaitForStats(const std::function<bool(const server::ServerStats&)>& condition) const;
  // Stops the server and waits for Run to return.
  void Stop();

 private:
  std::unique_ptr<server::Server> server_;
  std::thread runner_;
};

// The messages of `history` as "sender:content" texts.
std::vector<std::string> Texts(const std::vector<chat::Message>& history);

// Posts `message` to `history` and waits for the outcome.
base::Result<std::optional<server::ReplyHold>> PostAndWait(server::ChatHistory& history,
                                                           chat::Message message,
                                                           server::ByteBudget& budget);

}  // namespace servertest

#endif  // TALKERY_TESTS_SERVER_SERVER_TEST_SUPPORT_H_
