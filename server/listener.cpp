/*
 * Turns a host name and a port into listening sockets, one per resolved address. Listen tries the
 * addresses in the resolver's order and skips those that fail, so one working address is enough;
 * the first failure is remembered and returned only when no acceptor was opened.
 */
#include "server/listener.h"

#include <system_error>

namespace server {
namespace {

constexpr int kBacklog = 4096;

base::Error Failure(const std::string& what, const std::error_code& error) {
  return base::Error::Failure(what + ": " + error.message());
}

}  // namespace

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

base::Result<Listening> Listen(asio::io_context& io, const std::string& host, std::uint16_t port) {
  using asio::ip::tcp;
  std::error_code error;
  tcp::resolver resolver(io);
  const tcp::resolver::results_type found =
      resolver.resolve(host, "", tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) return Failure("lookup " + host, error);
  Listening listening;
  listening.port = port;
  base::Error first_error;
  for (const auto& entry : found) {
    // Only the address comes from the resolver; listening.port may have changed from 0 to the port
    // an earlier address was given.
    const tcp::endpoint endpoint(entry.endpoint().address(), listening.port);
    const std::string text = EndpointText(endpoint);
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    // Without this an IPv6 wildcard socket can also claim the IPv4 side of the port, and binding
    // the IPv4 address to the same port would then fail.
    if (!error && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(kBacklog, error);
    if (error) {
      if (first_error.ok()) first_error = Failure("listen " + text, error);
      continue;
    }
    const tcp::endpoint bound = acceptor.local_endpoint(error);
    if (error) continue;
    // The first address picks a free port; the others take the same one.
    if (listening.port == 0) listening.port = bound.port();
    listening.addresses.push_back(EndpointText(bound));
    listening.acceptors.push_back(std::move(acceptor));
  }
  if (listening.acceptors.empty()) {
    if (first_error.ok()) first_error = base::Error::Failure("no address to listen on: " + host);
    return first_error;
  }
  return listening;
}

}  // namespace server
