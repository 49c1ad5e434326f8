// Turning "host:port" into the socket addresses to try.
#ifndef TALKERY_REMOTE_TCP_RESOLVE_H_
#define TALKERY_REMOTE_TCP_RESOLVE_H_

#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote/socket_address.h"

namespace remote {

// The addresses of `address` ("host:port", "[v6-address]:port") for `network` ("tcp", "tcp4",
// "tcp6"), in the resolver's order. An IP literal host is taken as it is; any other host is
// resolved for both families. Errors carry the texts that follow "dial NETWORK" in a dial error:
// "dial tcp: lookup HOST: no such host", "dial tcp: address HOST: missing port in address".
base::Result<std::vector<SocketAddress>> ResolveTcp(std::string_view network,
                                                    std::string_view address);

}  // namespace remote

#endif  // TALKERY_REMOTE_TCP_RESOLVE_H_
