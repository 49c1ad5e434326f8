// Opening TCP connections.
//
// DialTcp resolves "host:port", tries the addresses, and returns the first connection made, with
// TCP no-delay on and keep-alive probing set (15 s idle, 15 s between probes, 9 probes). The
// addresses of the resolver's first family are the primaries, the others the fallbacks; when
// there are both, the fallbacks start 300 ms after the primaries (at once if every primary has
// failed by then) and the first connection made wins. Within a list the addresses are tried in
// the resolver's order. A connection to a loopback address is made without SYN retransmission,
// so a closed port on this machine fails at once. There is no overall time limit.
//
// Errors, as the user sees them:
//   "dial tcp 127.0.0.1:8080: connect: Connection refused"   (the primaries' first address)
//   "dial tcp: lookup nosuchhost: no such host"
//   "dial tcp: lookup example.org: getaddrinfo: <the resolver's message>"
//   "dial tcp: address localhost: missing port in address"
#ifndef TALKERY_REMOTE_TCP_DIAL_H_
#define TALKERY_REMOTE_TCP_DIAL_H_

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote/socket_address.h"
#include "remote/tcp_connection.h"

namespace remote {

// How long the primaries run alone before the fallbacks start.
inline constexpr std::chrono::milliseconds kFallbackDelay{300};

// Connects to `address` ("host:port", "[v6-address]:port") over `network`: "tcp" for either
// address family, "tcp4" or "tcp6" for one of them.
base::Result<std::unique_ptr<TcpConnection>> DialTcp(std::string_view network,
                                                     std::string_view address);

// The connecting steps after resolution: races `primaries` against `fallbacks` (which start after
// `fallback_delay`), and returns the first connection made or the primaries' error. `network`
// only names the network in error texts. Without primaries there is nothing to try: an error.
base::Result<std::unique_ptr<TcpConnection>> DialAddresses(
    std::string_view network, const std::vector<SocketAddress>& primaries,
    const std::vector<SocketAddress>& fallbacks,
    std::chrono::milliseconds fallback_delay = kFallbackDelay);

}  // namespace remote

#endif  // TALKERY_REMOTE_TCP_DIAL_H_
