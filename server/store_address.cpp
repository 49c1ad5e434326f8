/*
 * Turns the text of a store address into a host and port or a socket path, and back into text.
 * Parsing works by elimination: the scheme picks the branch, unwanted parts are refused by their
 * marker characters, and only then is the rest split into host and port. A non-empty socket path
 * marks the address as a Unix socket, so the parser fills either that field or the TCP ones.
 */
#include "server/store_address.h"

#include <charconv>

namespace server {

std::string StoreAddress::Text() const {
  if (unix_socket()) return "unix://" + socket_path;
  const bool v6 = host.find(':') != std::string::npos;
  return "redis://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

base::Result<StoreAddress> ParseStoreAddress(std::string_view text) {
  const auto refuse = [&](std::string why) {
    return base::Error::Failure("--store: " + why + " in \"" + std::string(text) +
                                "\" (expected redis://HOST:PORT or unix:///PATH)");
  };
  StoreAddress address;
  if (text.starts_with("unix://")) {
    std::string_view path = text.substr(7);
    if (!path.starts_with('/')) return refuse("a socket path that is not absolute");
    if (path.size() < 2) return refuse("no socket path");
    // The path is later passed to connect as a C string, which would end at the first NUL.
    if (path.find('\0') != path.npos) return refuse("a NUL byte");
    if (path.find('?') != path.npos) return refuse("parameters");
    address.socket_path = std::string(path);
    return address;
  }
  if (!text.starts_with("redis://")) return refuse("an unknown scheme");
  std::string_view rest = text.substr(8);
  // One trailing slash is tolerated; any other slash is refused below as a database.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find('@') != rest.npos) return refuse("a user or password");
  if (rest.find('/') != rest.npos || rest.find('?') != rest.npos) {
    return refuse("a database or parameters");
  }
  std::string_view host;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. For
  // "[::1]:7000" the closing bracket is at 4, so host is "::1", rest becomes ":7000" and port
  // "7000".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == rest.npos) return refuse("an unclosed [");
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return refuse("text after ]");
      port = rest.substr(1);
      if (port.empty()) return refuse("an empty port");
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "fe80::1" gives port
    // ":1", which is refused as a number. Without a colon, substr takes the whole rest.
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != rest.npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return refuse("an empty port");
    }
  }
  if (host.empty()) return refuse("no host");
  for (const char c : host) {
    // Bytes from 0x80 up are caught whether char is signed (negative, so below the space) or
    // unsigned.
    if (c <= ' ' || c >= 0x7f) return refuse("a host with spaces or control bytes");
  }
  address.host = std::string(host);
  address.port = 6379;
  // Empty here means that no colon was given, as "host:" has been refused above.
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check rejects trailing text such as "80x"; the error code covers numbers too large
    // for unsigned.
    if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return refuse("a port that is not from 1 to 65535");
    }
    address.port = static_cast<std::uint16_t>(value);
  }
  return address;
}

}  // namespace server
