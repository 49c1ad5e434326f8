// The platform's socket headers and its socket handle type. This header is the one place that
// knows which platform it is built for; socket_ops.h declares what each platform implements.
#ifndef TALKERY_REMOTE_NATIVE_SOCKET_H_
#define TALKERY_REMOTE_NATIVE_SOCKET_H_

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace remote {

#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

}  // namespace remote

#endif  // TALKERY_REMOTE_NATIVE_SOCKET_H_
