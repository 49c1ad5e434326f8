// PeerSocket: one accepted client connection, read and written with deadlines.
//
// Every Read and Write waits at most until the deadline that the session sets for the call or
// reply at hand; past it they fail with "timed out". Once the server's stop signal is raised, a
// Read only takes bytes that have already arrived (it never waits for more) and a Write waits at
// most the stop grace from the moment the stop was first noticed. Writes never raise SIGPIPE.
// One thread uses a PeerSocket at a time.
#ifndef TALKERY_SERVER_PEER_SOCKET_H_
#define TALKERY_SERVER_PEER_SOCKET_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "server/stop_signal.h"
#include "wire/byte_io.h"

namespace server {

class PeerSocket final : public wire::ByteSource, public wire::ByteSink {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of `fd`, a connected stream socket; `peer` is its remote address as text.
  // `stop` is borrowed and must outlive the socket.
  PeerSocket(int fd, std::string peer, const StopSignal& stop,
             std::chrono::milliseconds stop_grace);
  ~PeerSocket() override;
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Reads what has arrived, at least one byte, waiting for it until the deadline. The peer's
  // clean end of stream is base::EndOfStream().
  wire::IoResult Read(std::span<std::uint8_t> bytes) override;
  // Writes all of `bytes` unless the deadline passes or the peer goes.
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override;

  const std::string& peer() const { return peer_; }
  // Whether the stop signal had been raised when a Read or Write last waited.
  bool stopping() const { return stop_seen_.has_value(); }

 private:
  // Waits for `events` on the socket; returns an error when the wait must end without them.
  base::Error Wait(short events, bool reading);

  const int fd_;
  const std::string peer_;
  const StopSignal& stop_;
  const std::chrono::milliseconds stop_grace_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<Clock::time_point> stop_seen_;
};

}  // namespace server

#endif  // TALKERY_SERVER_PEER_SOCKET_H_
