// The socket calls on Windows, over Winsock 2.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <iphlpapi.h>
#include <mstcpip.h>
#include <netioapi.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "base/system_message.h"
#include "remote/socket_ops.h"

namespace remote::socket_ops {
namespace {

// Keep-alive timings as the system takes them together: milliseconds.
constexpr ULONG kKeepAliveMilliseconds = 15000;
constexpr DWORD kKeepAliveProbes = 9;
// The probe-count option (Windows 10 1703 and later); this toolchain's headers do not name it.
constexpr int kTcpKeepCount = 16;

// Winsock must be started once per process before any other call; it stays started.
int StartWinsock() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(size, 0)), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  }
  return wide;
}

using AddressGetter = int(WSAAPI*)(SOCKET, sockaddr*, int*);

std::optional<SocketAddress> AddressOf(SOCKET socket, AddressGetter getter) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (getter(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return SocketAddress::From(reinterpret_cast<const sockaddr*>(&storage), length);
}

struct AddrInfoList {
  ADDRINFOW* head = nullptr;
  ~AddrInfoList() {
    if (head != nullptr) FreeAddrInfoW(head);
  }
};

}  // namespace

const std::string_view kSocketCall = "socket";
const std::string_view kConnectCall = "connectex";
const std::string_view kReadCall = "wsarecv";
const std::string_view kWriteCall = "wsasend";
const std::string_view kCloseCall = "closesocket";

int LastError() {
  return WSAGetLastError();
}

std::string Message(int error) {
  return base::WindowsMessage(static_cast<unsigned long>(error));
}

bool Interrupted(int) {
  return false;
}

bool NotConnected(int error) {
  return error == WSAENOTCONN || error == WSAECONNRESET;
}

NativeSocket OpenNonBlocking(int family) {
  if (const int started = StartWinsock(); started != 0) {
    WSASetLastError(started);
    return kNoSocket;
  }
  // Overlapped, as socket() makes them: a blocking receive is then an I/O operation that
  // ShutdownBoth can cancel from another thread. Not inherited by child processes.
  const SOCKET socket = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return kNoSocket;
  u_long non_blocking = 1;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) {
    const int error = WSAGetLastError();
    closesocket(socket);
    WSASetLastError(error);
    return kNoSocket;
  }
  return socket;
}

bool Close(NativeSocket socket) {
  return closesocket(socket) == 0;
}

ConnectStart StartConnect(NativeSocket socket, const SocketAddress& address, int* error) {
  if (::connect(socket, address.get(), address.length) == 0) return ConnectStart::kConnected;
  const int failure = WSAGetLastError();
  if (failure == WSAEWOULDBLOCK || failure == WSAEINPROGRESS) return ConnectStart::kInProgress;
  *error = failure;
  return ConnectStart::kFailed;
}

int ConnectOutcome(NativeSocket socket) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    error = WSAGetLastError();
  }
  return error;
}

void WaitForConnects(std::span<const NativeSocket> sockets, std::span<bool> ready, int timeout_ms) {
  // A connect that succeeds makes its socket writable; one that fails is reported among the
  // exceptions (select, unlike WSAPoll, reports failed connects on every Windows version).
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (const NativeSocket socket : sockets) {
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
  }
  timeval limit{};
  limit.tv_sec = timeout_ms / 1000;
  limit.tv_usec = (timeout_ms % 1000) * 1000;
  const int n = select(0, nullptr, &writable, &failed, timeout_ms < 0 ? nullptr : &limit);
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    ready[i] = n > 0 && (FD_ISSET(sockets[i], &writable) || FD_ISSET(sockets[i], &failed));
  }
}

void AvoidSynRetransmission(NativeSocket socket) {
  TCP_INITIAL_RTO_PARAMETERS parameters{};
  parameters.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  parameters.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  WSAIoctl(socket, SIO_TCP_INITIAL_RTO, &parameters, sizeof parameters, nullptr, 0, &returned,
           nullptr, nullptr);
}

void PrepareConnected(NativeSocket socket) {
  u_long non_blocking = 0;
  ioctlsocket(socket, FIONBIO, &non_blocking);
  const BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // Keep-alive on, then idle time and interval together (the system takes them as one setting),
  // then the probe count; the first failure ends the sequence.
  if (setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) !=
      0) {
    return;
  }
  tcp_keepalive timings{};
  timings.onoff = 1;
  timings.keepalivetime = kKeepAliveMilliseconds;
  timings.keepaliveinterval = kKeepAliveMilliseconds;
  DWORD returned = 0;
  if (WSAIoctl(socket, SIO_KEEPALIVE_VALS, &timings, sizeof timings, nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    return;
  }
  const DWORD probes = kKeepAliveProbes;
  setsockopt(socket, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&probes),
             sizeof probes);
}

long long SendSome(NativeSocket socket, std::span<const std::uint8_t> bytes) {
  const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  return ::send(socket, reinterpret_cast<const char*>(bytes.data()), size, 0);
}

long long ReceiveSome(NativeSocket socket, std::span<std::uint8_t> bytes) {
  const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  return ::recv(socket, reinterpret_cast<char*>(bytes.data()), size, 0);
}

int ShutdownBoth(NativeSocket socket) {
  const int error = ::shutdown(socket, SD_BOTH) == 0 ? 0 : WSAGetLastError();
  // A receive blocked in another thread is an I/O operation of this process on the socket's
  // handle; cancelling it makes that receive fail at once with WSAEINTR, also when the shutdown
  // could not be made.
  CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
  return error;
}

std::optional<SocketAddress> LocalAddress(NativeSocket socket) {
  return AddressOf(socket, &getsockname);
}

std::optional<SocketAddress> RemoteAddress(NativeSocket socket) {
  return AddressOf(socket, &getpeername);
}

std::string InterfaceName(unsigned index) {
  char zone[IF_NAMESIZE + 1] = {};
  if (if_indextoname(index, zone) != nullptr) return zone;
  return std::to_string(index);
}

base::Result<std::vector<SocketAddress>> LookUp(const std::string& host, const std::string& port,
                                                int family) {
  if (const int started = StartWinsock(); started != 0) {
    return base::Error::Failure("wsastartup: " + Message(started));
  }
  const std::wstring wide_host = Widen(host);
  const std::wstring wide_port = Widen(port);
  ADDRINFOW hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const wchar_t* name = host.empty() ? nullptr : wide_host.c_str();

  AddrInfoList found;
  // An IP literal is used directly; only other names go to the resolver.
  int result = GetAddrInfoW(name, wide_port.c_str(), &hints, &found.head);
  if (result != 0 && name != nullptr) {
    hints.ai_flags = AI_NUMERICSERV;
    result = GetAddrInfoW(name, wide_port.c_str(), &hints, &found.head);
  }
  if (result != 0) {
    if (result == WSAHOST_NOT_FOUND || result == WSANO_DATA) {
      return base::Error::Failure("no such host");
    }
    return base::Error::Failure("getaddrinfow: " + Message(result));
  }

  std::vector<SocketAddress> addresses;
  for (const ADDRINFOW* entry = found.head; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    if (auto resolved =
            SocketAddress::From(entry->ai_addr, static_cast<socklen_t>(entry->ai_addrlen))) {
      addresses.push_back(*resolved);
    }
  }
  return addresses;
}

}  // namespace remote::socket_ops
