// StoreAddress: where the shared history's Redis listens, as written after --store.
//
//   redis://HOST:PORT      TCP (HOST may be a name, an IPv4 address or [an IPv6 address];
//                          PORT defaults to 6379)
//   unix:///PATH           a Unix socket (PATH absolute)
//
// A user name, password or database number in the address is refused: the password comes from a
// file (--store-password-file), so that it appears in no process list.
#ifndef TALKERY_SERVER_STORE_ADDRESS_H_
#define TALKERY_SERVER_STORE_ADDRESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace server {

struct StoreAddress {
  std::string host;         // empty for a Unix socket
  std::uint16_t port = 0;   // TCP only
  std::string socket_path;  // Unix socket only

  bool unix_socket() const { return !socket_path.empty(); }
  // The address written back in its canonical form, for the log.
  std::string Text() const;
};

base::Result<StoreAddress> ParseStoreAddress(std::string_view text);

}  // namespace server

#endif  // TALKERY_SERVER_STORE_ADDRESS_H_
