// Listener: the server's listening sockets, one per address its host name stands for.
#ifndef TALKERY_SERVER_LISTENER_H_
#define TALKERY_SERVER_LISTENER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/stop_signal.h"

namespace server {

struct AcceptedSocket {
  int fd = -1;       // connected, owned by the receiver
  std::string peer;  // "127.0.0.1:41000", "[::1]:41000"
};

class Listener {
 public:
  // Listens on every address `host` resolves to (an IP literal is used as it is) at `port`; port 0
  // takes a free port, the same on every address. Fails when no address can be listened on.
  static base::Result<std::unique_ptr<Listener>> Open(const std::string& host, std::uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. Returns nothing once `stop` is raised; a failed accept is
  // returned as an error, after which the caller may simply call again.
  base::Result<std::optional<AcceptedSocket>> Accept(const StopSignal& stop);

  // Stops listening: new connections are refused from now on; Accept returns nothing.
  void Close();

  std::uint16_t port() const { return port_; }
  // The addresses listened on, as text.
  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  Listener() = default;

  std::vector<int> fds_;
  std::vector<std::string> addresses_;
  std::uint16_t port_ = 0;
};

// The IP address and port of a socket address as text, an IPv6 address in square brackets.
std::string AddressText(const void* address, unsigned length);

}  // namespace server

#endif  // TALKERY_SERVER_LISTENER_H_
