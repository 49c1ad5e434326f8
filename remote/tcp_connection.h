// TcpConnection: a connected TCP socket as a Connection.
//
// Errors name the operation and both ends, then the failing system call and the system's message:
//   "read tcp 127.0.0.1:41000->127.0.0.1:8080: read: Connection reset by peer"
//   "write tcp 127.0.0.1:41000->127.0.0.1:8080: write: Broken pipe"
// (on Windows the calls are named "wsarecv" and "wsasend", with the system's message).
// The clean end of the peer's stream is base::EndOfStream(). Once Close has been called every
// read and write, including one blocked at that moment, fails with the cause
// "use of closed network connection".
#ifndef TALKERY_REMOTE_TCP_CONNECTION_H_
#define TALKERY_REMOTE_TCP_CONNECTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "remote/connection.h"
#include "remote/native_socket.h"
#include "wire/byte_io.h"

namespace remote {

namespace socket_ops {
class ConnectedCalls;
}  // namespace socket_ops

class TcpConnection final : public Connection {
 public:
  // Takes ownership of `socket`, a connected stream socket in blocking mode. The two addresses are
  // the texts used in error messages ("127.0.0.1:41000").
  TcpConnection(NativeSocket socket, std::string local_address, std::string remote_address);
  // The same, making `calls` (which must outlive the connection) instead of the platform's socket
  // calls: for tests that play the system's part.
  TcpConnection(NativeSocket socket, std::string local_address, std::string remote_address,
                const socket_ops::ConnectedCalls& calls);
  // Closes the socket if Close has not. No Read or Write may be in progress.
  ~TcpConnection() override;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Writes all of `bytes`; writing to a peer that has gone fails with an error, never a signal.
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override;
  // Reads what is available, at least one byte, waiting for it.
  wire::IoResult Read(std::span<std::uint8_t> bytes) override;
  // Shuts the socket down (waking a blocked Read or Write) and releases it. The socket's number
  // is handed back to the system only once no Read or Write is using it any more, so it cannot be
  // reused under a running call. A second Close fails with "use of closed network connection".
  // A shutdown that fails (other than on a connection the peer has already reset) is the result,
  // "close tcp ...: shutdown: " and the system's message; the socket is released all the same.
  base::Error Close() override;

  // The socket, for inspecting its options; kNoSocket once handed back to the system.
  NativeSocket native_socket();

  const std::string& local_address() const { return local_address_; }
  const std::string& remote_address() const { return remote_address_; }

 private:
  // Registers one use of the socket (a Read, a Write, or Close shutting it down); kNoSocket once
  // closed.
  NativeSocket Acquire();
  // Ends that use; returns whether the connection was closed meanwhile. The last use to end after
  // Close hands the socket back, and a failure of that is stored in `close_error` unless it
  // already holds one.
  bool Release(base::Error* close_error = nullptr);
  base::Error Failure(std::string_view operation, std::string_view cause) const;

  // Bit 0 of `state_`: Close has been called. The rest counts uses in steps of kUse. A lock-free
  // count, because the reader thread and the callers' threads each take a use per read or write.
  static constexpr std::uint32_t kClosed = 1;
  static constexpr std::uint32_t kUse = 2;

  const std::string local_address_;
  const std::string remote_address_;
  const NativeSocket socket_;
  const socket_ops::ConnectedCalls& calls_;
  std::atomic<std::uint32_t> state_{0};
  std::atomic<bool> handed_back_{false};  // the socket's number belongs to the system again
};

}  // namespace remote

#endif  // TALKERY_REMOTE_TCP_CONNECTION_H_
