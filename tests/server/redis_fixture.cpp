/*
 * Runs redis-server as a child process on a temporary folder and talks to it by running redis-cli
 * once per command. Starting creates the folder, fixes the socket path and launches; a restart
 * kills the process and launches again with the same folder, socket and port, so the data on disk
 * carries over. A launch counts as done only when a PING through the socket is answered. The
 * folder lives as long as the object, not the process.
 */
#include "redis_fixture.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace servertest {

std::unique_ptr<RedisServer> RedisServer::Start(std::uint16_t tcp_port) {
  // mkdtemp overwrites the six X's in place, so this string must be writable and afterwards holds
  // the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "talkery-redis-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
  auto redis = std::unique_ptr<RedisServer>(new RedisServer());
  redis->folder_ = pattern;
  redis->tcp_port_ = tcp_port;
  redis->socket_ = pattern + "/redis.sock";
  // The folder is already recorded, so on failure destroying the object removes it too.
  if (!redis->Launch()) return nullptr;
  return redis;
}

bool RedisServer::Launch() {
  // Port 0 turns TCP off. The empty --save disables snapshots, leaving the append-only file as the
  // only persistence. Without daemonizing, the server stays the direct child that Kill signals.
  process_ = ChildProcess::Start("/usr/bin/redis-server", {"--port",
                                                           std::to_string(tcp_port_),
                                                           "--bind",
                                                           "127.0.0.1",
                                                           "--unixsocket",
                                                           socket_,
                                                           "--unixsocketperm",
                                                           "700",
                                                           "--dir",
                                                           folder_,
                                                           "--appendonly",
                                                           "yes",
                                                           "--appendfsync",
                                                           "always",
                                                           "--save",
                                                           "",
                                                           "--daemonize",
                                                           "no",
                                                           "--logfile",
                                                           folder_ + "/redis.log"});
  if (!process_) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // An empty answer (no redis-cli, no socket yet) or an error while data is loading does not
    // start with PONG, so the loop tries again. The prefix test allows for the newline after it.
    if (Cli({"PING"}).starts_with("PONG")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

RedisServer::~RedisServer() {
  process_.reset();
  // With an error code, remove_all reports a failed removal there instead of throwing a filesystem
  // error out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void RedisServer::Kill() {
  if (!process_) return;
  process_->Signal(SIGKILL);
  // Waiting before a new launch keeps two servers from sharing one folder and socket.
  process_->Wait();
  process_.reset();
}

bool RedisServer::Restart() {
  Kill();
  return Launch();
}

std::string RedisServer::Cli(const std::vector<std::string>& arguments, const std::string* input) {
  std::vector<std::string> all = {"-s", socket_};
  if (input != nullptr) all.push_back("-x");
  all.insert(all.end(), arguments.begin(), arguments.end());
  auto cli = ChildProcess::Start("/usr/bin/redis-cli", all);
  if (!cli) return {};
  if (input != nullptr) cli->Write(*input);
  // With -x, redis-cli reads its last argument until end of input, so it would hang if this stayed
  // open.
  cli->CloseInput();
  // The one-byte string is built by count because a "\0" literal would convert to an empty string.
  std::string out = cli->ReadUntil(std::string(1, '\0'), std::chrono::seconds(10));
  cli->Wait();
  return out;
}

}  // namespace servertest
