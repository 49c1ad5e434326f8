// Server: the chat server as a whole. It listens, serves each connection on a thread of its own,
// keeps the shared history, and stops cleanly.
#ifndef TALKERY_SERVER_SERVER_H_
#define TALKERY_SERVER_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/limits.h"
#include "server/logger.h"

namespace server {

struct ServerConfig {
  std::string host = "localhost";
  std::uint16_t port = 8080;  // 0: any free port
  std::string history_path;   // empty: the history lasts as long as the process
  Limits limits;
};

class Server {
 public:
  // Loads the history and starts listening; nothing is accepted before Run. `log` is borrowed and
  // must outlive the server.
  static base::Result<std::unique_ptr<Server>> Start(const ServerConfig& config, Logger& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (the one chosen when the configuration asked for port 0).
  std::uint16_t port() const;
  // The addresses listened on, as text.
  const std::vector<std::string>& addresses() const;

  // Accepts and serves connections until Stop. Then it accepts nothing more, lets every
  // connection finish the calls that have arrived (replies still being written get the stop
  // grace), closes the connections, waits for their threads and closes the history file.
  void Run();

  // Makes Run stop; safe from any thread, any number of times, also before Run.
  void Stop();

 private:
  class Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace server

#endif  // TALKERY_SERVER_SERVER_H_
