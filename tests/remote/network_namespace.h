// Giving a test thread a network of its own, so that it may use port 8080 undisturbed.
#ifndef TALKERY_TESTS_REMOTE_NETWORK_NAMESPACE_H_
#define TALKERY_TESTS_REMOTE_NETWORK_NAMESPACE_H_

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace remote::testing {

// Moves the calling thread (only it: the namespace is per thread) into a new network namespace
// whose loopback interface is up. Sockets the thread makes afterwards, and threads it starts,
// live there. Needs root. Returns an empty text on success, otherwise what failed.
inline std::string EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      failure = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
    }
  }
  close(fd);
  return failure;
}

}  // namespace remote::testing

#endif  // TALKERY_TESTS_REMOTE_NETWORK_NAMESPACE_H_
