#include "server/server.h"

#include <sys/resource.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "server/chat_history.h"
#include "server/connection.h"
#include "server/file_store.h"
#include "server/history_file.h"
#include "server/listener.h"
#include "server/stream_store.h"

namespace server {
namespace {

// Descriptors kept for everything but connections: listening sockets, the history file, the log.
constexpr std::size_t kSpareDescriptors = 32;

// Raises the soft descriptor limit to the hard one; returns the limit in force.
std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

bool OutOfResources(const std::error_code& error) {
  return error == std::errc::too_many_files_open ||
         error == std::errc::too_many_files_open_in_system || error == std::errc::no_buffer_space ||
         error == std::errc::not_enough_memory;
}

}  // namespace

class Server::Impl {
 public:
  Impl(const ServerConfig& config, Logger& log) : config(config), log(log) {}

  void StartAccept(std::size_t index) {
    // Each connection lives on one of the loops, in turn.
    asio::io_context& loop = *loops[next_loop++ % loops.size()];
    listening.acceptors[index].async_accept(
        loop, peers[index],
        [this, index](const std::error_code& error, asio::ip::tcp::socket socket) {
          OnAccept(index, error, std::move(socket));
        });
  }

  void OnAccept(std::size_t index, const std::error_code& error, asio::ip::tcp::socket socket) {
    if (shared->stopping.load() || error == asio::error::operation_aborted) return;
    if (error) {
      shared->refusals.Log(log, "accepting a connection failed: " + error.message());
      if (OutOfResources(error)) {
        // Give open connections a moment to end before trying again.
        auto pause =
            std::make_shared<asio::steady_timer>(*loops[0], std::chrono::milliseconds(100));
        pause->async_wait([this, index, pause](const std::error_code&) {
          if (!shared->stopping.load()) StartAccept(index);
        });
        return;
      }
      StartAccept(index);
      return;
    }
    try {
      const std::string peer = EndpointText(peers[index]);
      auto connection = std::make_shared<Connection>(*shared, std::move(socket), peer);
      std::shared_ptr<RegisteredConnection> evicted;
      if (shared->registry.Admit(connection, evicted) == ConnectionRegistry::Admission::kRefused) {
        shared->refusals.Log(log, peer + ": connection refused: all " +
                                      std::to_string(shared->registry.limit()) +
                                      " connections are busy with calls");
      } else {
        if (evicted) evicted->Evict();
        connection->Start();
      }
    } catch (const std::bad_alloc&) {
      shared->refusals.Log(log, "a new connection was closed: out of memory");
    } catch (const std::exception& e) {
      // Whatever goes wrong with one newcomer, the next accept below must still be started.
      shared->refusals.Log(log, std::string("a new connection was closed: ") + e.what());
    }
    StartAccept(index);
  }

  void BeginStop() {
    std::error_code ignored;
    for (auto& acceptor : listening.acceptors)
      acceptor.close(ignored);
    history->Stopping();
    const std::vector<std::shared_ptr<RegisteredConnection>> open = shared->registry.All();
    log.Log("stopping: " + std::to_string(open.size()) + " connections to finish");
    for (const auto& connection : open)
      connection->BeginStop();
    for (auto& guard : work)
      guard.reset();
  }

  static void Loop(asio::io_context& io, Logger& log) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // Only a handler outside every connection gets here; the loop goes on.
        try {
          log.Log(std::string("event loop: ") + e.what());
        } catch (...) {
        }
      }
    }
  }

  void Run() {
    for (const std::string& address : listening.addresses)
      log.Log("listening on " + address);
    // One event loop per worker thread, each run by its thread alone: a connection's events are
    // handled where they are noticed, without passing them between threads. The first loop is
    // the calling thread's and also accepts.
    work.push_back(asio::make_work_guard(io));
    std::vector<std::thread> pool;
    std::vector<std::unique_ptr<asio::io_context>> extra;
    for (unsigned i = 1; i < config.limits.worker_threads; ++i) {
      try {
        auto loop = std::make_unique<asio::io_context>(1);
        work.push_back(asio::make_work_guard(*loop));
        pool.emplace_back([this, loop = loop.get()] { Loop(*loop, log); });
        loops.push_back(loop.get());
        extra.push_back(std::move(loop));
      } catch (const std::exception& e) {
        if (work.size() > loops.size()) work.pop_back();
        log.Log(std::string("cannot start a worker thread, serving with fewer: ") + e.what());
        break;
      }
    }
    peers.resize(listening.acceptors.size());
    for (std::size_t i = 0; i < listening.acceptors.size(); ++i)
      StartAccept(i);
    Loop(io, log);
    for (std::thread& thread : pool)
      thread.join();
    // Connections that ended on the other loops are gone with their loops' handlers.
    loops.resize(1);
    extra.clear();
    history->Close();
    log.Log("stopped");
  }

  const ServerConfig config;
  Logger& log;
  // Destroyed after the event loop, whose handlers keep connections that use them.
  std::unique_ptr<ChatHistory> history;
  std::unique_ptr<ServerShared> shared;
  asio::io_context io{1};
  std::vector<asio::io_context*> loops{&io};  // io first, then one per worker thread
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t next_loop = 0;  // used by the accepting handlers, all on io
  Listening listening;
  std::vector<asio::ip::tcp::endpoint> peers;  // of the accept in progress, per acceptor
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::Start(const ServerConfig& config, Logger& log) {
  auto impl = std::make_unique<Impl>(config, log);
  // Listening first: a second server started by mistake on a port in use then fails before it
  // touches the history file.
  base::Result<Listening> listening = Listen(impl->io, config.host, config.port);
  if (!listening.ok()) return listening.error();
  impl->listening = std::move(listening).value();

  std::vector<chat::Message> messages;
  std::unique_ptr<HistoryFile> file;
  if (!config.history_path.empty()) {
    base::Result<std::unique_ptr<HistoryFile>> opened = HistoryFile::Open(
        config.history_path, config.limits.max_history, config.limits.max_message, log, messages);
    if (!opened.ok()) return opened.error();
    file = std::move(opened).value();
  }
  impl->history =
      std::make_unique<ChatHistory>(config.limits.max_history, std::move(messages), log);
  if (file) impl->history->Attach(OpenFileStore(std::move(file), *impl->history, log));
  if (config.store) {
    StreamStoreConfig store;
    store.address = *config.store;
    store.key = config.store_key;
    store.limits = config.limits;
    if (!config.store_password_file.empty()) {
      base::Result<std::string> password = ReadStorePassword(config.store_password_file);
      if (!password.ok()) return password.error();
      store.password = std::move(password).value();
    }
    impl->history->Attach(OpenStreamStore(store, *impl->history, log));
  }

  const std::size_t descriptors = RaiseDescriptorLimit();
  std::size_t connection_limit = config.limits.max_connections;
  if (descriptors < connection_limit + kSpareDescriptors) {
    connection_limit =
        descriptors > 2 * kSpareDescriptors ? descriptors - kSpareDescriptors : kSpareDescriptors;
    log.Log("the descriptor limit of " + std::to_string(descriptors) + " allows " +
            std::to_string(connection_limit) + " connections, fewer than the " +
            std::to_string(config.limits.max_connections) + " asked for");
  }
  impl->shared =
      std::make_unique<ServerShared>(config.limits, connection_limit, log, *impl->history);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  return impl_->listening.port;
}

const std::vector<std::string>& Server::addresses() const {
  return impl_->listening.addresses;
}

std::size_t Server::connection_limit() const {
  return impl_->shared->registry.limit();
}

ServerStats Server::stats() const {
  ServerStats stats;
  stats.connections = impl_->shared->registry.open();
  stats.reply_bytes = impl_->shared->replies.used();
  stats.input_bytes = impl_->shared->input.used();
  return stats;
}

void Server::Run() {
  impl_->Run();
}

void Server::Stop() {
  if (impl_->shared->stopping.exchange(true)) return;
  asio::post(impl_->io, [impl = impl_.get()] { impl->BeginStop(); });
}

}  // namespace server
