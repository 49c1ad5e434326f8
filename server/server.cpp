#include "server/server.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <list>
#include <thread>
#include <utility>

#include "server/chat_history.h"
#include "server/chat_service.h"
#include "server/history_file.h"
#include "server/listener.h"
#include "server/peer_socket.h"
#include "server/session.h"
#include "server/stop_signal.h"

namespace server {

class Server::Impl {
 public:
  Impl(const ServerConfig& config, Logger& log, std::unique_ptr<StopSignal> stop,
       std::unique_ptr<Listener> listener, std::unique_ptr<ChatHistory> history)
      : config(config),
        log(log),
        stop(std::move(stop)),
        listener(std::move(listener)),
        history(std::move(history)),
        service(*this->history, this->config.limits) {}

  // A connection being served.
  struct Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void Serve(AcceptedSocket accepted, Connection& connection) {
    log.Log(accepted.peer + ": connection opened");
    std::string reason;
    {
      PeerSocket socket(accepted.fd, accepted.peer, *stop, config.limits.stop_grace);
      reason = ServeConnection(socket, service, config.limits, log);
    }
    log.Log(accepted.peer + ": connection closed: " + reason);
    connection.finished.store(true, std::memory_order_release);
  }

  // Joins the threads of connections that have ended; returns how many are still open.
  std::size_t Reap() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->finished.load(std::memory_order_acquire)) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    return connections.size();
  }

  void Run() {
    for (const std::string& address : listener->addresses())
      log.Log("listening on " + address);
    for (;;) {
      base::Result<std::optional<AcceptedSocket>> accepted = listener->Accept(*stop);
      if (!accepted.ok()) {
        log.Log("accepting a connection failed: " + accepted.error().text());
        // Out of descriptors or the like: give open connections a moment to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Reap();
        continue;
      }
      if (!accepted->has_value()) break;
      AcceptedSocket socket = std::move(**accepted);
      if (Reap() >= config.limits.max_connections) {
        log.Log(socket.peer + ": connection refused: already " +
                std::to_string(config.limits.max_connections) + " connections open");
        ::close(socket.fd);
        continue;
      }
      Connection& connection = connections.emplace_back();
      connection.thread = std::thread(&Impl::Serve, this, std::move(socket), std::ref(connection));
    }
    listener->Close();
    log.Log("stopping: " + std::to_string(Reap()) + " connections to finish");
    for (Connection& connection : connections)
      connection.thread.join();
    connections.clear();
    history->Close();
    log.Log("stopped");
  }

  const ServerConfig config;
  Logger& log;
  const std::unique_ptr<StopSignal> stop;
  const std::unique_ptr<Listener> listener;  // closed by Run once stopping
  const std::unique_ptr<ChatHistory> history;
  ChatService service;
  std::list<Connection> connections;  // used by the thread in Run only
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) {
    impl_->stop->Raise();
    for (Impl::Connection& connection : impl_->connections) {
      if (connection.thread.joinable()) connection.thread.join();
    }
  }
}

base::Result<std::unique_ptr<Server>> Server::Start(const ServerConfig& config, Logger& log) {
  base::Result<std::unique_ptr<StopSignal>> stop = StopSignal::Create();
  if (!stop.ok()) return stop.error();
  // Listening first: a second server started by mistake on a port in use then fails before it
  // touches the history file.
  base::Result<std::unique_ptr<Listener>> listener = Listener::Open(config.host, config.port);
  if (!listener.ok()) return listener.error();
  std::deque<chat::Message> messages;
  std::unique_ptr<HistoryFile> file;
  if (!config.history_path.empty()) {
    base::Result<std::unique_ptr<HistoryFile>> opened = HistoryFile::Open(
        config.history_path, config.limits.max_history, config.limits.max_message, log, messages);
    if (!opened.ok()) return opened.error();
    file = std::move(opened).value();
  }
  auto history = std::make_unique<ChatHistory>(config.limits.max_history, std::move(messages),
                                               std::move(file), log);
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(
      config, log, std::move(stop).value(), std::move(listener).value(), std::move(history))));
}

std::uint16_t Server::port() const {
  return impl_->listener->port();
}

const std::vector<std::string>& Server::addresses() const {
  return impl_->listener->addresses();
}

void Server::Run() {
  impl_->Run();
}

void Server::Stop() {
  impl_->stop->Raise();
}

}  // namespace server
