/*
 * Gives the calling thread an empty network, then raises lo by ioctl on a temporary socket; the
 * result is empty or names the failing call with its errno text.
 */
#include "tests/support/network_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

std::string EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  } else {
    // SIOCSIFFLAGS replaces the flags as a whole, so the bits are added to those just read.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      failure = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    }
  }
  close(fd);
  return failure;
}

}  // namespace test_support
