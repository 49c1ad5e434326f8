/*
 * Splits an address text into host and port, looks the host up for the family the network allows,
 * and words each failure as a dial error. Split returns only the bare problem, and ResolveTcp puts
 * the network and the address in front of it. A successful result holds at least one address,
 * which DialTcp relies on when it takes the family of the first.
 */
#include "remote/tcp_resolve.h"

#include <string>

#include "remote/socket_ops.h"

namespace remote {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

base::Error AddressError(std::string_view network, std::string_view address,
                         std::string_view problem) {
  std::string text = "dial ";
  text.append(network).append(": address ").append(address).append(": ").append(problem);
  return base::Error::Failure(std::move(text));
}

// Splits "host:port" or "[host]:port"; the error is the problem's text alone.
base::Result<HostPort> Split(std::string_view address) {
  std::string_view host;
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return base::Error::Failure("missing ']' in address");
    // For "[::1]:80" `close` is 4, so the host is the 3 characters "::1" and `rest` starts out as
    // ":80".
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (rest.empty()) return base::Error::Failure("missing port in address");
    if (rest.front() != ':') return base::Error::Failure("unexpected ']' in address");
    rest.remove_prefix(1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return base::Error::Failure("missing port in address");
    host = address.substr(0, colon);
    rest = address.substr(colon + 1);
    // "::1:80" splits at its last colon into "::1" and "80" and is refused here: a v6 literal
    // needs its brackets.
    if (host.find(':') != std::string_view::npos) {
      return base::Error::Failure("too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return base::Error::Failure("unexpected '[' in address");
    }
  }
  // A port is one to five decimal digits; "70000" passes that test and is refused by its value.
  // Longer text may wrap `value`, which does no harm: the arithmetic is unsigned and `digits` is
  // already false.
  bool digits = !rest.empty() && rest.size() <= 5;
  unsigned long value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') digits = false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!digits || value > 65535) return base::Error::Failure("invalid port");
  return HostPort{std::string(host), std::string(rest)};
}

int FamilyOf(std::string_view network) {
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return AF_UNSPEC;
}

}  // namespace

base::Result<std::vector<SocketAddress>> ResolveTcp(std::string_view network,
                                                    std::string_view address) {
  auto split = Split(address);
  if (!split.ok()) return AddressError(network, address, split.error().text());
  const HostPort& parts = split.value();

  auto found = socket_ops::LookUp(parts.host, parts.port, FamilyOf(network));
  if (!found.ok()) {
    std::string text = "dial ";
    text.append(network).append(": lookup ").append(parts.host).append(": ");
    text += found.error().text();
    return base::Error::Failure(std::move(text));
  }
  std::vector<SocketAddress> addresses = std::move(found).value();
  if (addresses.empty()) return AddressError(network, parts.host, "no suitable address found");
  return addresses;
}

}  // namespace remote
