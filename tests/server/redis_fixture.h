// A real redis-server for the tests of the shared history: on a Unix socket in a temporary folder
// of its own, with the settings under which nothing acknowledged is lost (append-only file, fsync
// on every write), no TCP port. Killed and started again on the same data when a test asks.
#ifndef TALKERY_TESTS_SERVER_REDIS_FIXTURE_H_
#define TALKERY_TESTS_SERVER_REDIS_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace servertest {

class RedisServer {
 public:
  // Empty when redis-server cannot be started or does not answer within 10 seconds. With a
  // `tcp_port`, it also listens on 127.0.0.1 at that port.
  static std::unique_ptr<RedisServer> Start(std::uint16_t tcp_port = 0);
  ~RedisServer();  // stops it and removes its folder

  const std::string& socket() const { return socket_; }
  // The address for --store.
  std::string address() const { return "unix://" + socket_; }

  // SIGKILL, as a crash; then Restart starts it again on the same folder.
  void Kill();
  bool Restart();
  // redis-cli's output for one command; `input`, when given, is its last argument (-x).
  std::string Cli(const std::vector<std::string>& arguments, const std::string* input = nullptr);

 private:
  bool Launch();

  std::uint16_t tcp_port_ = 0;
  std::string folder_;
  std::string socket_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace servertest

#endif  // TALKERY_TESTS_SERVER_REDIS_FIXTURE_H_
