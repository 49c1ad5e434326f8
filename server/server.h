// Server: the chat server as a whole. It listens, serves every connection from one event loop run
// by a small fixed pool of worker threads, keeps the shared history, and stops cleanly.
#ifndef TALKERY_SERVER_SERVER_H_
#define TALKERY_SERVER_SERVER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/limits.h"
#include "server/logger.h"
#include "server/store_address.h"

namespace server {

struct ServerConfig {
  std::string host = "localhost";
  std::uint16_t port = 8080;  // 0: any free port
  std::string history_path;   // empty: the history lasts as long as the process
  // The history shared by the servers of several machines in a Redis stream, instead of the file;
  // none: the history is this process's own (with history_path, if any).
  std::optional<StoreAddress> store;
  std::string store_key = "talkery:history";
  std::string store_password_file;  // empty: the store needs no password
  Limits limits;
};

// What the server holds at a moment, for the log and for tests.
struct ServerStats {
  std::size_t connections = 0;  // open
  std::size_t reply_bytes = 0;  // charged to the reply budget
  std::size_t input_bytes = 0;  // charged to the input budget
};

class Server {
 public:
  // Starts listening, raises the process's descriptor limit as far as the system allows (and says
  // in the log when that holds fewer connections than the limit asks for), and loads the history;
  // nothing is accepted before Run. `log` is borrowed and must outlive the server.
  static base::Result<std::unique_ptr<Server>> Start(const ServerConfig& config, Logger& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (the one chosen when the configuration asked for port 0).
  std::uint16_t port() const;
  // The addresses listened on, as text.
  const std::vector<std::string>& addresses() const;
  // Connections open at once at most: the limit, or fewer when descriptors are short.
  std::size_t connection_limit() const;

  ServerStats stats() const;

  // Serves connections until Stop, on the calling thread and the pool's. Then it accepts nothing
  // more, answers the calls that have arrived whole, lets replies being written finish within the
  // stop grace, closes every connection and the history file, and returns.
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
