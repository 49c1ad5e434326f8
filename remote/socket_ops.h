// The socket calls whose form differs between platforms, behind one small interface:
// socket_ops_posix.cpp implements it with POSIX sockets, socket_ops_windows.cpp with Winsock 2.
// Dialing, resolution and the connection are written once on top of it.
//
// Errors are the platform's error numbers (errno, or the Winsock error), turned into text only by
// Message. Calls are named in error texts by the names below, which are the platform's own.
#ifndef TALKERY_REMOTE_SOCKET_OPS_H_
#define TALKERY_REMOTE_SOCKET_OPS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote/native_socket.h"
#include "remote/socket_address.h"

namespace remote::socket_ops {

// Names of the platform calls, as error texts show them.
extern const std::string_view kSocketCall;   // opening a socket
extern const std::string_view kConnectCall;  // connecting: "connect", or "connectex" on Windows
extern const std::string_view kReadCall;
extern const std::string_view kWriteCall;
extern const std::string_view kCloseCall;

// The error number of the last failed socket call on this thread.
int LastError();
// The system's own message for a socket error number, in UTF-8, on one line.
std::string Message(int error);
// Whether a call failed only because a signal interrupted it (it is then made again). Winsock has
// no such signals: there WSAEINTR means that a blocking call was cancelled (by closesocket or by
// cancelling the socket's I/O), which ends the call, so this is false for every error.
bool Interrupted(int error);
// Whether a call failed because the socket is no longer connected (the peer reset it).
bool NotConnected(int error);

// A new stream socket of `family` that does not block, or kNoSocket (see LastError).
NativeSocket OpenNonBlocking(int family);
// Returns the socket to the system; false (see LastError) when that failed.
bool Close(NativeSocket socket);

enum class ConnectStart { kConnected, kInProgress, kFailed };
// Starts connecting the non-blocking `socket`; on kFailed, `*error` is why.
ConnectStart StartConnect(NativeSocket socket, const SocketAddress& address, int* error);
// How a connect in progress ended: 0 when connected, otherwise the error.
int ConnectOutcome(NativeSocket socket);
// Waits until at least one connect in `sockets` has finished, or `timeout_ms` (-1: no limit)
// has passed; sets ready[i] for each finished one. An interrupted wait returns with none ready.
void WaitForConnects(std::span<const NativeSocket> sockets, std::span<bool> ready, int timeout_ms);

// Before connecting to a loopback address: no SYN retransmission where the platform offers that
// (else as few as it allows). Failures are ignored.
void AvoidSynRetransmission(NativeSocket socket);
// On a new connection: blocking mode, TCP no-delay, then keep-alive on with 15 s idle time,
// 15 s between probes and 9 probes, in the platform's way of setting them; the first keep-alive
// setting that fails ends that sequence. Failures are ignored.
void PrepareConnected(NativeSocket socket);

// One send or receive on a blocking socket: the bytes moved, or -1 (see LastError). A send never
// raises a signal when the peer has gone.
long long SendSome(NativeSocket socket, std::span<const std::uint8_t> bytes);
long long ReceiveSome(NativeSocket socket, std::span<std::uint8_t> bytes);
// Shuts both directions down, so that a send or receive blocked in another thread returns: 0, or
// the error of the shutdown. On Windows a receive blocked in another thread is also cancelled,
// whether the shutdown succeeded or not.
int ShutdownBoth(NativeSocket socket);

// The calls a connection makes on its connected socket, as an object so that a test can play the
// system's part. The base class makes the platform's own calls (the functions above).
class ConnectedCalls {
 public:
  virtual ~ConnectedCalls() = default;
  virtual long long SendSome(NativeSocket socket, std::span<const std::uint8_t> bytes) const;
  virtual long long ReceiveSome(NativeSocket socket, std::span<std::uint8_t> bytes) const;
  virtual int ShutdownBoth(NativeSocket socket) const;
  virtual bool Close(NativeSocket socket) const;
  // The error of the last of these calls that failed on this thread.
  virtual int LastError() const;
};
// The platform's calls.
const ConnectedCalls& PlatformCalls();

// The local or remote end of `socket`; empty when it cannot be read back.
std::optional<SocketAddress> LocalAddress(NativeSocket socket);
std::optional<SocketAddress> RemoteAddress(NativeSocket socket);
// The name of network interface `index` (an IPv6 zone), or its number as text.
std::string InterfaceName(unsigned index);

// The addresses of `host` and decimal `port` usable for a stream socket of `family` (AF_UNSPEC for
// both), in the resolver's order; an IP literal is taken as it is. The error's text is the cause
// alone: "no such host", or the resolver call's name, ": " and the platform's message.
base::Result<std::vector<SocketAddress>> LookUp(const std::string& host, const std::string& port,
                                                int family);

}  // namespace remote::socket_ops

#endif  // TALKERY_REMOTE_SOCKET_OPS_H_
