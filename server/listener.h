// The server's listening sockets, one per address its host name stands for.
#ifndef TALKERY_SERVER_LISTENER_H_
#define TALKERY_SERVER_LISTENER_H_

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace server {

struct Listening {
  std::vector<asio::ip::tcp::acceptor> acceptors;
  std::vector<std::string> addresses;  // as text, one per acceptor
  std::uint16_t port = 0;
};

// Listens on every address `host` resolves to (an IP literal is used as it is) at `port`; port 0
// takes a free port, the same on every address. Fails when no address can be listened on.
base::Result<Listening> Listen(asio::io_context& io, const std::string& host, std::uint16_t port);

// "127.0.0.1:41000", "[::1]:41000".
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace server

#endif  // TALKERY_SERVER_LISTENER_H_
