// The socket calls on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "base/system_message.h"
#include "remote/socket_ops.h"

namespace remote::socket_ops {
namespace {

constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// Does nothing once `*ok` is false, so a run of calls sharing one flag stops at the first option
// that fails.
void SetIntOption(int fd, int level, int option, int value, bool* ok) {
  if (*ok) *ok = setsockopt(fd, level, option, &value, sizeof value) == 0;
}

using AddressGetter = int (*)(int, sockaddr*, socklen_t*);

// `length` goes in as the room available and comes back as the size of the address written; From
// then checks that size and the family, so a socket of another family also gives an empty result.
std::optional<SocketAddress> AddressOf(int fd, AddressGetter getter) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getter(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return SocketAddress::From(reinterpret_cast<const sockaddr*>(&storage), length);
}

// Frees the resolver's list on every way out of LookUp; `head` stays null when no lookup filled it
// in.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

}  // namespace

const std::string_view kSocketCall = "socket";
const std::string_view kConnectCall = "connect";
const std::string_view kReadCall = "read";
const std::string_view kWriteCall = "write";
const std::string_view kCloseCall = "close";

// Must be read before any other library call, which may overwrite errno.
int LastError() {
  return errno;
}

std::string Message(int error) {
  return base::SystemMessage(error);
}

bool Interrupted(int error) {
  return error == EINTR;
}

// TcpConnection::Close ignores a shutdown that fails this way, as there is nothing left to wake.
bool NotConnected(int error) {
  return error == ENOTCONN;
}

// Both flags are set as the socket is created, so a child process started by another thread cannot
// inherit the descriptor in between.
NativeSocket OpenNonBlocking(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

bool Close(NativeSocket socket) {
  // After EINTR the descriptor is gone all the same on Linux: not a failure to report.
  return ::close(socket) == 0 || errno == EINTR;
}

ConnectStart StartConnect(NativeSocket socket, const SocketAddress& address, int* error) {
  if (::connect(socket, address.get(), address.length) == 0) return ConnectStart::kConnected;
  // An interrupted connect carries on in the kernel and a second call would fail with EALREADY, so
  // EINTR counts as in progress rather than being retried.
  if (errno == EINPROGRESS || errno == EINTR) return ConnectStart::kInProgress;
  *error = errno;
  return ConnectStart::kFailed;
}

// Meaningful only once WaitForConnects has marked the socket ready: a connect still under way also
// reads as 0. Reading SO_ERROR clears it, so the result must be kept from the first call.
int ConnectOutcome(NativeSocket socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  return error;
}

void WaitForConnects(std::span<const NativeSocket> sockets, std::span<bool> ready, int timeout_ms) {
  pollfd watched[2];
  const std::size_t count = std::min<std::size_t>(sockets.size(), 2);
  for (std::size_t i = 0; i < count; ++i)
    watched[i] = pollfd{sockets[i], POLLOUT, 0};
  const int n = ::poll(watched, count, timeout_ms);
  // A failed connect sets POLLERR or POLLHUP, so any event means finished, not just POLLOUT. On a
  // timeout (0) or an error such as EINTR (-1), `n > 0` turns every watched entry false.
  for (std::size_t i = 0; i < count; ++i)
    ready[i] = n > 0 && watched[i].revents != 0;
}

void AvoidSynRetransmission(NativeSocket socket) {
  // Linux accepts no fewer than one SYN retransmission.
  const int syn_count = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_SYNCNT, &syn_count, sizeof syn_count);
}

void PrepareConnected(NativeSocket socket) {
  const int flags = fcntl(socket, F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags; the check stops a failed read's -1
  // from being written back as flags.
  if (flags >= 0) fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  const int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // With these values an idle connection whose peer has vanished fails after about 15 + 9 * 15 =
  // 150 seconds.
  bool ok = true;
  SetIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1, &ok);
  SetIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds, &ok);
  SetIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds, &ok);
  SetIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes, &ok);
}

long long SendSome(NativeSocket socket, std::span<const std::uint8_t> bytes) {
  return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Returns 0 when the peer has ended its stream, but also for an empty span, which is why
// TcpConnection::Read handles that case before calling.
long long ReceiveSome(NativeSocket socket, std::span<std::uint8_t> bytes) {
  return ::recv(socket, bytes.data(), bytes.size(), 0);
}

int ShutdownBoth(NativeSocket socket) {
  // Wakes a read or write blocked in another thread; close() alone does not.
  return ::shutdown(socket, SHUT_RDWR) == 0 ? 0 : errno;
}

std::optional<SocketAddress> LocalAddress(NativeSocket socket) {
  return AddressOf(socket, &getsockname);
}

std::optional<SocketAddress> RemoteAddress(NativeSocket socket) {
  return AddressOf(socket, &getpeername);
}

std::string InterfaceName(unsigned index) {
  char zone[IF_NAMESIZE] = {};
  if (if_indextoname(index, zone) != nullptr) return zone;
  return std::to_string(index);
}

base::Result<std::vector<SocketAddress>> LookUp(const std::string& host, const std::string& port,
                                                int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  // A null name without AI_PASSIVE resolves to the loopback addresses, so an empty host means this
  // machine, and the second lookup is skipped.
  const char* name = host.empty() ? nullptr : host.c_str();

  AddrInfoList found;
  // An IP literal is used directly; only other names go to the resolver.
  int result = getaddrinfo(name, port.c_str(), &hints, &found.head);
  if (result != 0 && name != nullptr) {
    hints.ai_flags = AI_NUMERICSERV;
    result = getaddrinfo(name, port.c_str(), &hints, &found.head);
  }
  if (result != 0) {
    // Saved at once, before building strings can change errno; it is used only for EAI_SYSTEM, the
    // one result that leaves its cause there.
    const int error_number = errno;
    bool no_such_host = result == EAI_NONAME;
#ifdef EAI_NODATA
    no_such_host = no_such_host || result == EAI_NODATA;
#endif
    if (no_such_host) return base::Error::Failure("no such host");
    if (result == EAI_SYSTEM) {
      return base::Error::Failure("getaddrinfo: " + base::SystemMessage(error_number));
    }
    return base::Error::Failure(std::string("getaddrinfo: ") + gai_strerror(result));
  }

  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found.head; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    // Entries that From rejects are dropped, so a successful result can still be an empty list.
    if (auto resolved = SocketAddress::From(entry->ai_addr, entry->ai_addrlen)) {
      addresses.push_back(*resolved);
    }
  }
  return addresses;
}

}  // namespace remote::socket_ops
