// server_bench: measures a talkery-server program from the outside, as a client sees it and as the
// system counts its memory. Each mode starts the servers it is given (on 127.0.0.1, a free port)
// and stops them at the end.
//
//   server_bench load SERVER [--clients N] [--posts N] [--misbehaving N] [--max-history N]
//       [--max-connections N]
//       N clients posting (every second one pipelining) while misbehaving ones come and go; checks
//       the history, prints calls per second and the server's peak memory.
//   server_bench hoard SERVER [--connections N] [--messages N] [--size BYTES]
//       a history of N messages of BYTES each; N connections ask for it and never read: prints
//       how much the server's memory grows.
//   server_bench idle SERVER [--connections N] [--max-connections N]
//       N connections that send nothing, then a new client: served, and how fast, or refused.
//   server_bench latency SERVER OTHER [--calls N]
//       one client's round trips through each server, in alternating rounds in one run.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/methods.h"
#include "chat/records.h"
#include "child_process.h"
#include "load_client.h"
#include "remote/call_headers.h"
#include "server/history_file.h"
#include "server/input_buffer.h"
#include "server/logger.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"

namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using servertest::ReadFile;
using servertest::StatusKib;
using servertest::VectorSink;

double Mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

struct RunningProgram {
  std::unique_ptr<servertest::ChildProcess> child;
  std::uint16_t port = 0;
  fs::path log;
};

fs::path WorkDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("server-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

RunningProgram StartServer(const std::string& binary, std::vector<std::string> arguments,
                           const std::string& name) {
  RunningProgram running;
  running.log = WorkDir() / (name + ".log");
  fs::remove(running.log);
  arguments.insert(arguments.begin(), {"--host", "127.0.0.1", "--port", "0"});
  running.child = servertest::ChildProcess::Start(binary, arguments, running.log.string());
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    const std::string log = ReadFile(running.log);
    const auto at = log.find("listening on 127.0.0.1:");
    if (at != std::string::npos) {
      running.port = static_cast<std::uint16_t>(std::stoi(log.substr(at + 23)));
      return running;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "%s did not start:\n%s\n", binary.c_str(), ReadFile(running.log).c_str());
  std::exit(1);
}

void StopServer(RunningProgram& running) {
  running.child->Signal(SIGTERM);
  running.child->Wait(std::chrono::seconds(30));
}

// A client making one call at a time over a blocking socket.
class Client {
 public:
  explicit Client(std::uint16_t port)
      : socket_(Io()), in_(1u << 30), decoder_(in_), encoder_(sink_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error_);
    if (!error_) socket_.set_option(tcp::no_delay(true), error_);
  }
  bool ok() const { return !error_; }

  template <typename Args>
  void Send(std::string_view method, std::uint64_t seq, const Args& args) {
    (void)encoder_.Encode(remote::Request{std::string(method), seq});  // into memory
    (void)encoder_.Encode(args);
    if (!error_) asio::write(socket_, asio::buffer(sink_.bytes()), error_);
    sink_.bytes().clear();
  }

  // Reads one reply; false when the connection ends first.
  template <typename Reply>
  bool Receive(Reply& reply) {
    while (!error_ && in_.values() < 2) {
      const std::size_t n = socket_.read_some(asio::buffer(buffer_), error_);
      if (!error_ && !in_.Append({buffer_.data(), n}).ok()) return false;
    }
    if (in_.values() < 2) return false;
    remote::Response header;
    const bool decoded = decoder_.Decode(header).ok();
    in_.TookValue();
    const bool body = decoder_.Decode(reply).ok();
    in_.TookValue();
    return decoded && body && header.Error.empty();
  }

  template <typename Args, typename Reply>
  bool Call(std::string_view method, std::uint64_t seq, const Args& args, Reply& reply) {
    Send(method, seq, args);
    return Receive(reply);
  }

 private:
  // One for every client: they only use blocking calls, and each context would cost a descriptor.
  static asio::io_context& Io() {
    static asio::io_context io;
    return io;
  }

  tcp::socket socket_;
  std::error_code error_;
  server::InputBuffer in_;
  wire::StreamDecoder decoder_;
  VectorSink sink_;
  wire::StreamEncoder encoder_;
  std::array<std::uint8_t, 65536> buffer_{};
};

std::map<std::string, std::string> Options(int argc, char** argv, int first,
                                           std::vector<std::string>& positional) {
  std::map<std::string, std::string> options;
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      options[a] = argv[++i];
    } else {
      positional.push_back(a);
    }
  }
  return options;
}

int Number(const std::map<std::string, std::string>& options, const std::string& name, int value) {
  const auto it = options.find(name);
  return it == options.end() ? value : std::stoi(it->second);
}

int Load(const std::string& binary, const std::map<std::string, std::string>& options) {
  servertest::LoadOptions load;
  load.clients = Number(options, "--clients", 1000);
  load.posts = Number(options, "--posts", 100);
  load.misbehaving = Number(options, "--misbehaving", 50);
  load.max_history = static_cast<std::size_t>(Number(options, "--max-history", 1000));
  std::vector<std::string> arguments = {"--max-history", std::to_string(load.max_history)};
  if (options.contains("--max-connections")) {
    arguments.insert(arguments.end(), {"--max-connections", options.at("--max-connections")});
  }
  RunningProgram server = StartServer(binary, arguments, "load");
  load.port = server.port;
  const long before = StatusKib(server.child->pid(), "VmRSS");
  const servertest::LoadResult result = servertest::RunLoad(load);
  const long peak = StatusKib(server.child->pid(), "VmHWM");
  StopServer(server);
  std::printf(
      "load: %d clients x %d posts (every 2nd pipelined), %d misbehaving at a time "
      "(%llu connections of theirs), history limit %zu\n",
      load.clients, load.posts, load.misbehaving,
      static_cast<unsigned long long>(result.misbehaving_connections), load.max_history);
  std::printf("  %llu calls in %.2f s: %.0f calls/s; %llu posts accepted\n",
              static_cast<unsigned long long>(result.calls), result.seconds,
              static_cast<double>(result.calls) / result.seconds,
              static_cast<unsigned long long>(result.accepted));
  std::printf("  server memory: %.1f MiB at start, peak %.1f MiB\n", Mib(before), Mib(peak));
  for (const std::string& failure : result.failures)
    std::printf("  FAILED: %s\n", failure.c_str());
  std::printf("  history check: %s\n",
              result.failures.empty() ? "every accepted post, in order" : "FAILED");
  return result.failures.empty() ? 0 : 1;
}

int Hoard(const std::string& binary, const std::map<std::string, std::string>& options) {
  const int connections = Number(options, "--connections", 64);
  const int messages = Number(options, "--messages", 200);
  const int size = Number(options, "--size", 65000);
  const fs::path history = WorkDir() / "hoard-history";
  {
    fs::remove(history);
    server::Logger quiet([](std::string_view) {});
    std::vector<chat::Message> loaded;
    auto file = server::HistoryFile::Open(history.string(), static_cast<std::size_t>(messages),
                                          1 << 20, quiet, loaded);
    if (!file.ok()) return std::fprintf(stderr, "%s\n", file.error().text().c_str()), 1;
    for (int i = 0; i < messages; ++i) {
      const base::Error appended =
          (*file)->Append({"h", std::string(static_cast<std::size_t>(size), 'x')});
      if (!appended.ok()) return std::fprintf(stderr, "%s\n", appended.text().c_str()), 1;
    }
  }
  RunningProgram server =
      StartServer(binary,
                  {"--history", history.string(), "--max-history", std::to_string(messages),
                   "--max-connections", std::to_string(connections + 16)},
                  "hoard");
  const pid_t pid = server.child->pid();
  const long before = StatusKib(pid, "VmRSS");
  std::vector<std::unique_ptr<Client>> hoarders;
  for (int i = 0; i < connections; ++i) {
    auto client = std::make_unique<Client>(server.port);
    client->Send(chat::kGetHistory.name, 1, chat::GetHistoryArgs{});
    hoarders.push_back(std::move(client));
  }
  // Until the memory has stopped growing for a second.
  long settled = StatusKib(pid, "VmRSS");
  for (int steady = 0, rounds = 0; steady < 10 && rounds < 300; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = StatusKib(pid, "VmRSS");
    steady = now == settled ? steady + 1 : 0;
    settled = now;
  }
  const long peak = StatusKib(pid, "VmHWM");
  // Someone else is still served meanwhile.
  const auto asked = Clock::now();
  Client other(server.port);
  chat::GetHistoryReply reply;
  const bool served = other.Call(chat::kGetHistory.name, 1, chat::GetHistoryArgs{}, reply);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  StopServer(server);
  std::printf(
      "hoard: history of %d messages of %d bytes (%.1f MiB); %d connections ask for it and "
      "never read\n",
      messages, size, static_cast<double>(messages) * size / (1 << 20), connections);
  std::printf("  server memory: %.1f MiB before, %.1f MiB after (+%.1f MiB), peak %.1f MiB\n",
              Mib(before), Mib(settled), Mib(settled - before), Mib(peak));
  std::printf("  another client meanwhile: %s (%zu messages) in %.1f ms\n",
              served ? "served" : "NOT served", reply.History.size(), ms);
  return 0;
}

int Idle(const std::string& binary, const std::map<std::string, std::string>& options) {
  const int connections = Number(options, "--connections", 64);
  std::vector<std::string> arguments;
  if (options.contains("--max-connections")) {
    arguments = {"--max-connections", options.at("--max-connections")};
  }
  RunningProgram server = StartServer(binary, arguments, "idle");
  std::vector<std::unique_ptr<Client>> idle;
  int failed = 0;
  for (int i = 0; i < connections; ++i) {
    idle.push_back(std::make_unique<Client>(server.port));
    if (!idle.back()->ok()) ++failed;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss = StatusKib(server.child->pid(), "VmRSS");
  const auto asked = Clock::now();
  Client newcomer(server.port);
  chat::GetHistoryReply reply;
  const bool served = newcomer.Call(chat::kGetHistory.name, 1, chat::GetHistoryArgs{}, reply);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  StopServer(server);
  std::printf("idle: %d connections that send nothing (%d failed to connect), server at %.1f MiB\n",
              connections, failed, Mib(rss));
  std::printf("  a new client: %s after %.1f ms\n", served ? "served" : "REFUSED", ms);
  return 0;
}

int Latency(const std::string& binary, const std::string& other,
            const std::map<std::string, std::string>& options) {
  const int calls = Number(options, "--calls", 2000);
  const int rounds = 20;
  std::vector<std::string> first_arguments;
  if (options.contains("--threads")) first_arguments = {"--threads", options.at("--threads")};
  RunningProgram servers[2] = {StartServer(binary, first_arguments, "latency-a"),
                               StartServer(other, {}, "latency-b")};
  std::vector<double> samples[2];
  std::unique_ptr<Client> clients[2] = {std::make_unique<Client>(servers[0].port),
                                        std::make_unique<Client>(servers[1].port)};
  std::uint64_t seq = 0;
  // A small history to carry, the same on both.
  for (auto& client : clients) {
    for (int i = 0; i < 20; ++i) {
      chat::SendMessageReply reply;
      client->Call(chat::kSendMessage.name, seq++,
                   chat::SendMessageArgs{"warm", "up " + std::to_string(i)}, reply);
    }
  }
  for (int round = 0; round < rounds; ++round) {
    for (int s = 0; s < 2; ++s) {
      for (int i = 0; i < calls / rounds; ++i) {
        const auto t0 = Clock::now();
        chat::GetHistoryReply reply;
        if (!clients[s]->Call(chat::kGetHistory.name, seq++, chat::GetHistoryArgs{}, reply)) {
          std::fprintf(stderr, "a call failed\n");
          return 1;
        }
        samples[s].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  for (RunningProgram& server : servers)
    StopServer(server);
  std::printf(
      "latency: one client, GetHistory of 20 messages, %d calls per server in %d "
      "alternating rounds\n",
      calls, rounds);
  const char* names[2] = {"first ", "second"};
  double medians[2] = {0, 0};
  for (int s = 0; s < 2; ++s) {
    std::vector<double>& v = samples[s];
    std::sort(v.begin(), v.end());
    medians[s] = v[v.size() / 2];
    std::printf("  %s (%s): median %.1f us, p90 %.1f us, p99 %.1f us\n", names[s],
                s == 0 ? binary.c_str() : other.c_str(), v[v.size() / 2], v[v.size() * 9 / 10],
                v[v.size() * 99 / 100]);
  }
  std::printf("  median ratio first/second: %.2f\n", medians[0] / medians[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (argc < 3) {
    std::fprintf(stderr, "usage: server_bench load|hoard|idle|latency SERVER [OTHER] [options]\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::vector<std::string> positional;
  const auto options = Options(argc, argv, 2, positional);
  if (positional.empty()) return 2;
  int status = 2;
  if (mode == "load") status = Load(positional[0], options);
  if (mode == "hoard") status = Hoard(positional[0], options);
  if (mode == "idle") status = Idle(positional[0], options);
  if (mode == "latency" && positional.size() == 2) {
    status = Latency(positional[0], positional[1], options);
  }
  fs::remove_all(WorkDir());
  return status;
}
