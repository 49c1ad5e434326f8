// server_bench: measures a talkery-server program from the outside, as a client sees it and as the
// system counts its memory. Each mode starts the servers it is given (on 127.0.0.1, a free port)
// and stops them at the end.
//
//   server_bench load SERVER [OTHER] [--clients N] [--posts N] [--misbehaving N]
//       [--max-history N] [--max-connections N] [--client-threads N] [--rounds N]
//       N clients posting (every second one pipelining) while misbehaving ones come and go; checks
//       the history, prints calls per second and the server's peak memory. The clients run on
//       half the CPUs (2 to 8 threads) unless --client-threads says. With OTHER, each
//       server in turn for N rounds (default 3), then the medians and the first's ratios.
//   server_bench shared SERVER [--servers N] [--clients N] [--posts N] [--misbehaving N]
//       [--max-history N] [--rounds N]
//       the load of N servers (default 2) sharing one history in a Redis stream (a redis-server
//       of the bench's own, on a Unix socket, append-only with fsync on every write), N clients
//       and N misbehaving ones on each server, beside one server with a history file taking all
//       of those clients, in turns for N rounds (default 3): medians and the ratio.
//   server_bench hoard SERVER [--connections N] [--messages N] [--size BYTES]
//       a history of N messages of BYTES each; N connections ask for it and never read: prints
//       how much the server's memory grows.
//   server_bench idle SERVER [--connections N] [--max-connections N]
//       N connections that send nothing, then a new client: served, and how fast, or refused.
//   server_bench latency SERVER OTHER [--calls N]
//       one client's round trips through each server, in alternating rounds in one run.
//   server_bench start SERVER [OTHER]
//       whether each server starts on a history file that the disk has no room to copy (a file of
//       50 KiB on a tmpfs of 64 KiB, mounted in a mount namespace of the bench's own: needs root),
//       and on a file whose tail is 4 KiB of zeros; prints what each server logged.
//   server_bench stored SERVER [OTHER] [--readers N] [--messages N] [--size BYTES] [--seconds S]
//       [--rounds N] [--interval MS]
//       each server with a history file of N messages of BYTES each (and --max-history N): N
//       readers call GetHistory, each starting a call every MS milliseconds (default 100; 0: one
//       right after the other), while one client posts messages of BYTES as fast as it is answered;
//       in alternating phases of S seconds, one server at a time, for N rounds. Before each phase
//       the poster alone brings the file to a few posts short of twice the history limit, so that a
//       compaction runs early in every phase. Prints each server's GetHistory latency (median,
//       p90, p99, p99.9, max), the posts made and the compactions during the phases.
//   server_bench postcost SERVER [OTHER] [--posts N] [--rounds N] [--histories A,B,...]
//       one client posting N times (default 1000) into a full history of each size (default
//       100,1000,10000; messages of an 8-byte sender and 64-byte content) on each server, and on a
//       floor: a process of the bench's own that reads each call and answers it by writing a
//       prebuilt reply of the same bytes to its socket. Prints the CPU each spends per post (all
//       its threads, from the kernel's per-process CPU clock), median of the rounds (default 3),
//       taken in turns, and its ratio to the floor's.
//
// Every mode also takes --logs DIR: the servers' logs and files (those of the last round of each
// server) go to DIR and stay there, instead of a folder of the bench's own that goes at the end.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <sstream>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "redis_fixture.h"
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

// The folder --logs names, when it does.
fs::path& KeptDir() {
  static fs::path dir;
  return dir;
}

fs::path WorkDir() {
  static const fs::path dir = [] {
    fs::path d = !KeptDir().empty()
                     ? KeptDir()
                     : fs::temp_directory_path() / ("server-bench-" + std::to_string(::getpid()));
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

  // Reads one reply; false when the connection ends first or the call failed.
  template <typename Reply>
  bool Receive(Reply& reply) {
    return ReceiveWith([&] { return decoder_.Decode(reply); });
  }

  template <typename Args, typename Reply>
  bool Call(std::string_view method, std::uint64_t seq, const Args& args, Reply& reply) {
    Send(method, seq, args);
    return Receive(reply);
  }

  // Reads one reply and drops its body unread (no records made): false when the call failed.
  bool ReceiveSkipping() {
    return ReceiveWith([&] { return decoder_.Skip(); });
  }

  // Reads one reply header and, with `body`, what follows it.
  template <typename ReadBody>
  bool ReceiveWith(ReadBody&& body) {
    while (!error_ && in_.values() < 2) {
      const std::size_t n = socket_.read_some(asio::buffer(buffer_), error_);
      if (!error_ && !in_.Append({buffer_.data(), n}).ok()) return false;
    }
    if (in_.values() < 2) return false;
    remote::Response header;
    const bool decoded = decoder_.Decode(header).ok();
    in_.TookValue();
    const bool read = body().ok();
    in_.TookValue();
    return decoded && read && header.Error.empty();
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

// CPU seconds (user and system) a process has spent so far, from /proc.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds all threads of a process have spent so far, to the nanosecond (the process's CPU
// clock: /proc's figures count in ticks of 10 ms, too coarse for a thousand posts of 40 us).
double ProcessCpuClock(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int Number(const std::map<std::string, std::string>& options, const std::string& name, int value) {
  const auto it = options.find(name);
  return it == options.end() ? value : std::stoi(it->second);
}

// Threads of the load's clients unless --client-threads says: half the CPUs, 2 to 8. The clients
// decode every reply's whole history, which costs them more than the server spends on the call;
// with fewer threads than that they, not the server, set the pace of a load on a large machine.
int ClientThreads(const std::map<std::string, std::string>& options) {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return Number(options, "--client-threads", std::clamp(cpus / 2, 2, 8));
}

struct LoadRun {
  double calls_per_second = 0;
  double peak_mib = 0;
  double cpu_per_call_us = 0;
  bool ok = false;
};

LoadRun Load(const std::string& binary, const std::map<std::string, std::string>& options) {
  servertest::LoadOptions load;
  load.clients = Number(options, "--clients", 1000);
  load.posts = Number(options, "--posts", 100);
  load.misbehaving = Number(options, "--misbehaving", 50);
  load.max_history = static_cast<std::size_t>(Number(options, "--max-history", 1000));
  load.threads = ClientThreads(options);
  std::vector<std::string> arguments = {"--max-history", std::to_string(load.max_history)};
  if (options.contains("--max-connections")) {
    arguments.insert(arguments.end(), {"--max-connections", options.at("--max-connections")});
  }
  RunningProgram server = StartServer(binary, arguments, "load");
  load.port = server.port;
  const long before = StatusKib(server.child->pid(), "VmRSS");
  const double cpu_before = ProcessCpuSeconds(server.child->pid());
  const double clients_before = ProcessCpuClock(::getpid());
  const servertest::LoadResult result = servertest::RunLoad(load);
  const double cpu = ProcessCpuSeconds(server.child->pid()) - cpu_before;
  const double clients = ProcessCpuClock(::getpid()) - clients_before;
  const long peak = StatusKib(server.child->pid(), "VmHWM");
  StopServer(server);
  std::printf("load: %s\n", binary.c_str());
  std::printf(
      "  %d clients x %d posts (every 2nd pipelined), %d misbehaving at a time "
      "(%llu connections of theirs), history limit %zu\n",
      load.clients, load.posts, load.misbehaving,
      static_cast<unsigned long long>(result.misbehaving_connections), load.max_history);
  std::printf("  %llu calls in %.2f s: %.0f calls/s; %llu posts accepted\n",
              static_cast<unsigned long long>(result.calls), result.seconds,
              static_cast<double>(result.calls) / result.seconds,
              static_cast<unsigned long long>(result.accepted));
  std::printf("  server memory: %.1f MiB at start, peak %.1f MiB\n", Mib(before), Mib(peak));
  std::printf("  server CPU: %.2f s, %.1f us per call; the clients' (%d threads): %.2f s\n", cpu,
              cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(result.calls, 1)),
              load.threads, clients);
  for (const std::string& failure : result.failures)
    std::printf("  FAILED: %s\n", failure.c_str());
  std::printf("  history check: %s\n",
              result.failures.empty() ? "every accepted post, in order" : "FAILED");
  std::fflush(stdout);
  LoadRun run;
  run.calls_per_second = static_cast<double>(result.calls) / result.seconds;
  run.peak_mib = Mib(peak);
  run.cpu_per_call_us = cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(result.calls, 1));
  run.ok = result.failures.empty();
  return run;
}

// The load on each server in turn, for --rounds rounds (default 1; 3 with two servers), then
// each one's median calls/s and largest peak, and the first's ratios to the second's.
int Loads(const std::vector<std::string>& binaries,
          const std::map<std::string, std::string>& options) {
  const int rounds = Number(options, "--rounds", binaries.size() > 1 ? 3 : 1);
  std::vector<std::vector<LoadRun>> runs(binaries.size());
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      runs[b].push_back(Load(binaries[b], options));
      ok = ok && runs[b].back().ok;
    }
  }
  if (binaries.size() < 2) return ok ? 0 : 1;
  std::printf("load, %d rounds in turns:\n", rounds);
  double calls[2] = {0, 0};
  double peaks[2] = {0, 0};
  for (std::size_t b = 0; b < 2; ++b) {
    std::vector<double> v;
    std::string all;
    for (const LoadRun& run : runs[b]) {
      v.push_back(run.calls_per_second);
      peaks[b] = std::max(peaks[b], run.peak_mib);
      all += " " + std::to_string(static_cast<long>(run.calls_per_second));
    }
    std::sort(v.begin(), v.end());
    calls[b] = v[v.size() / 2];
    std::printf("  %s: median %.0f calls/s (%s ), largest peak %.1f MiB\n", binaries[b].c_str(),
                calls[b], all.c_str(), peaks[b]);
  }
  std::printf("  first/second: calls/s %.2f, peak memory %.2f\n", calls[0] / calls[1],
              peaks[0] / peaks[1]);
  return ok ? 0 : 1;
}

// One run of the crowd against `servers` (their ports in the load's options already): calls/s, or
// nothing when the history check failed.
double SharedRun(std::vector<RunningProgram>& servers, servertest::LoadOptions load,
                 const char* what) {
  load.port = servers[0].port;
  for (std::size_t i = 1; i < servers.size(); ++i)
    load.more_ports.push_back(servers[i].port);
  const servertest::LoadResult result = servertest::RunLoad(load);
  for (RunningProgram& server : servers)
    StopServer(server);
  const double rate = static_cast<double>(result.calls) / result.seconds;
  std::printf("  %s: %llu calls in %.2f s: %.0f calls/s; %llu posts accepted; %s\n", what,
              static_cast<unsigned long long>(result.calls), result.seconds, rate,
              static_cast<unsigned long long>(result.accepted),
              result.failures.empty() ? "every accepted post, in order" : "FAILED");
  for (const std::string& failure : result.failures)
    std::printf("    FAILED: %s\n", failure.c_str());
  std::fflush(stdout);
  return result.failures.empty() ? rate : 0;
}

int Shared(const std::string& binary, const std::map<std::string, std::string>& options) {
  const int count = Number(options, "--servers", 2);
  const int rounds = Number(options, "--rounds", 3);
  servertest::LoadOptions load;
  load.clients = Number(options, "--clients", 500) * count;
  load.posts = Number(options, "--posts", 20);
  load.misbehaving = Number(options, "--misbehaving", 25) * count;
  load.max_history = static_cast<std::size_t>(Number(options, "--max-history", 1000));
  load.threads = ClientThreads(options);
  const std::vector<std::string> limit = {"--max-history", std::to_string(load.max_history)};
  std::printf(
      "shared: %d clients x %d posts (every 2nd pipelined), %d misbehaving at a time, history "
      "limit %zu: %d servers on one Redis stream beside one server with a history file\n",
      load.clients, load.posts, load.misbehaving, load.max_history, count);
  std::vector<double> file_rates;
  std::vector<double> store_rates;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    const fs::path file = WorkDir() / "shared-history.bin";
    fs::remove(file);
    std::vector<RunningProgram> one;
    std::vector<std::string> arguments = limit;
    arguments.insert(arguments.end(), {"--history", file.string()});
    one.push_back(StartServer(binary, arguments, "shared-file"));
    file_rates.push_back(SharedRun(one, load, "one server, history file"));

    auto redis = servertest::RedisServer::Start();
    if (!redis) {
      std::fprintf(stderr, "redis-server did not start\n");
      return 1;
    }
    std::vector<RunningProgram> many;
    for (int i = 0; i < count; ++i) {
      arguments = limit;
      arguments.insert(arguments.end(), {"--store", redis->address()});
      many.push_back(StartServer(binary, arguments, "shared-store-" + std::to_string(i)));
    }
    store_rates.push_back(SharedRun(many, load, "servers on the Redis stream"));
    ok = ok && file_rates.back() > 0 && store_rates.back() > 0;
  }
  std::sort(file_rates.begin(), file_rates.end());
  std::sort(store_rates.begin(), store_rates.end());
  const double file_rate = file_rates[file_rates.size() / 2];
  const double store_rate = store_rates[store_rates.size() / 2];
  std::printf(
      "  medians of %d rounds: history file %.0f calls/s, %d servers on Redis %.0f calls/s; "
      "Redis/file %.2f\n",
      rounds, file_rate, count, store_rate, store_rate / file_rate);
  return ok ? 0 : 1;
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

// A history file of `messages` messages of `size` bytes each, written as the server writes it.
bool MakeHistoryFile(const fs::path& path, int messages, int size) {
  fs::remove(path);
  server::Logger quiet([](std::string_view) {});
  std::vector<chat::Message> loaded;
  auto file = server::HistoryFile::Open(path.string(), static_cast<std::size_t>(messages), 1 << 20,
                                        quiet, loaded);
  if (!file.ok()) return std::fprintf(stderr, "%s\n", file.error().text().c_str()), false;
  for (int i = 0; i < messages; ++i) {
    if (!(*file)->Append({"h", std::string(static_cast<std::size_t>(size), 'h')}).ok())
      return false;
  }
  return true;
}

// Starts `binary` on the history file `history` and stops it again: "starts", or what it logged
// when it would not.
std::string TryStart(const std::string& binary, const fs::path& history, const std::string& name) {
  const fs::path log = WorkDir() / (name + ".log");
  fs::remove(log);
  auto child = servertest::ChildProcess::Start(
      binary, {"--host", "127.0.0.1", "--port", "0", "--history", history.string()}, log.string());
  const auto until = Clock::now() + std::chrono::seconds(30);
  std::string text;
  while (Clock::now() < until) {
    text = ReadFile(log);
    if (text.find("listening on") != std::string::npos) {
      child->Signal(SIGTERM);
      child->Wait(std::chrono::seconds(30));
      return "starts";
    }
    if (text.find("cannot start") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child->Wait(std::chrono::seconds(5));
  return "does not start";
}

// The log lines of the last TryStart of `name` that mention the history file.
std::string HistoryLines(const std::string& name) {
  const std::string text = ReadFile(WorkDir() / (name + ".log"));
  std::string lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find("history") != std::string::npos) lines += "      " + line + "\n";
    at = end + 1;
  }
  return lines;
}

int Start(const std::vector<std::string>& binaries) {
  std::printf("start: a history file the disk has no room to copy\n");
  const fs::path small = WorkDir() / "tmpfs";
  fs::create_directories(small);
  std::string why;
  if (::unshare(CLONE_NEWNS) != 0) {
    why = std::string("unshare: ") + std::strerror(errno);
  } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    why = std::string("mount: ") + std::strerror(errno);
  }
  if (!why.empty()) {
    std::printf("  skipped (needs root): %s\n", why.c_str());
  } else {
    for (std::size_t s = 0; s < binaries.size(); ++s) {
      const fs::path history = small / "history";
      if (!MakeHistoryFile(history, 50, 1000)) return 1;
      const std::uintmax_t size = fs::file_size(history);
      const std::string name = "start-full-" + std::to_string(s);
      const std::string outcome = TryStart(binaries[s], history, name);
      std::printf("  %s: file of %ju bytes on a tmpfs of 65536 bytes: %s\n%s", binaries[s].c_str(),
                  size, outcome.c_str(), HistoryLines(name).c_str());
    }
    ::umount2(small.c_str(), MNT_DETACH);
  }
  std::printf("start: a history file whose tail is 4096 zero bytes\n");
  for (std::size_t s = 0; s < binaries.size(); ++s) {
    const fs::path history = WorkDir() / "zero-tail-history";
    if (!MakeHistoryFile(history, 3, 1000)) return 1;
    const std::uintmax_t whole = fs::file_size(history);
    std::ofstream(history, std::ios::binary | std::ios::app) << std::string(4096, '\0');
    const std::string name = "start-zeros-" + std::to_string(s);
    const std::string outcome = TryStart(binaries[s], history, name);
    std::printf("  %s: file of %ju bytes + 4096 zeros: %s; file now %ju bytes\n%s",
                binaries[s].c_str(), whole, outcome.c_str(), fs::file_size(history),
                HistoryLines(name).c_str());
  }
  return 0;
}

struct StoredPhase {
  std::vector<double> micros;  // GetHistory round trips
  std::uint64_t posts = 0;
  bool failed = false;
};

// `readers` clients call GetHistory, one call every `interval` each, while one client posts, for
// `seconds`.
StoredPhase ReadWhilePosting(std::uint16_t port, int readers, int size, double seconds,
                             std::chrono::milliseconds interval) {
  StoredPhase phase;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> posts{0};
  std::vector<std::vector<double>> samples(static_cast<std::size_t>(readers));
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    Client client(port);
    const std::string content(static_cast<std::size_t>(size), 'p');
    for (std::uint64_t seq = 0; !stop.load(); ++seq) {
      client.Send(chat::kSendMessage.name, seq, chat::SendMessageArgs{"poster", content});
      if (!client.ReceiveSkipping()) {
        failed = true;
        return;
      }
      ++posts;
    }
  });
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      Client client(port);
      // Spread over the interval, so that the calls do not all start together.
      auto next = Clock::now() + interval * r / readers;
      for (std::uint64_t seq = 0; !stop.load(); ++seq) {
        std::this_thread::sleep_until(next);
        next = std::max(next + interval, Clock::now());
        const auto t0 = Clock::now();
        client.Send(chat::kGetHistory.name, seq, chat::GetHistoryArgs{});
        if (!client.ReceiveSkipping()) {
          failed = true;
          return;
        }
        samples[static_cast<std::size_t>(r)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& thread : threads)
    thread.join();
  for (const auto& some : samples)
    phase.micros.insert(phase.micros.end(), some.begin(), some.end());
  phase.posts = posts.load();
  phase.failed = failed.load();
  return phase;
}

int Stored(const std::vector<std::string>& binaries,
           const std::map<std::string, std::string>& options) {
  const int readers = Number(options, "--readers", 50);
  const int messages = Number(options, "--messages", 1000);
  const int size = Number(options, "--size", 1000);
  const int rounds = Number(options, "--rounds", 3);
  const double seconds = Number(options, "--seconds", 10);
  const std::chrono::milliseconds interval(Number(options, "--interval", 100));
  std::vector<RunningProgram> servers;
  for (std::size_t s = 0; s < binaries.size(); ++s) {
    const fs::path history = WorkDir() / ("stored-history-" + std::to_string(s));
    if (!MakeHistoryFile(history, messages, size)) return 1;
    servers.push_back(StartServer(
        binaries[s], {"--history", history.string(), "--max-history", std::to_string(messages)},
        "stored-" + std::to_string(s)));
  }
  std::vector<StoredPhase> totals(binaries.size());
  // Records in each file: it starts with `messages` (kept as they are, or compacted to them at the
  // start) and is compacted back to `messages` when it reaches twice as many.
  std::vector<std::uint64_t> records(binaries.size(), static_cast<std::uint64_t>(messages));
  std::vector<std::uint64_t> compactions(binaries.size(), 0);
  const std::uint64_t threshold = 2 * static_cast<std::uint64_t>(messages);
  const auto post = [&](std::size_t s, std::uint64_t count) {
    Client client(servers[s].port);
    const std::string content(static_cast<std::size_t>(size), 'w');
    for (std::uint64_t i = 0; i < count; ++i) {
      client.Send(chat::kSendMessage.name, i, chat::SendMessageArgs{"warm", content});
      if (!client.ReceiveSkipping()) return false;
      if (++records[s] == threshold) records[s] = static_cast<std::uint64_t>(messages);
    }
    return true;
  };
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t s = 0; s < servers.size(); ++s) {
      if (records[s] + 5 < threshold && !post(s, threshold - 5 - records[s])) {
        return std::fprintf(stderr, "a post failed\n"), 1;
      }
      StoredPhase phase = ReadWhilePosting(servers[s].port, readers, size, seconds, interval);
      totals[s].micros.insert(totals[s].micros.end(), phase.micros.begin(), phase.micros.end());
      totals[s].posts += phase.posts;
      totals[s].failed = totals[s].failed || phase.failed;
      const std::uint64_t after = records[s] + phase.posts;
      compactions[s] += after >= threshold ? 1 + (after - threshold) / messages : 0;
      records[s] = after >= threshold ? messages + (after - threshold) % messages : after;
    }
  }
  for (RunningProgram& server : servers)
    StopServer(server);
  std::printf(
      "stored: history of %d messages of %d bytes in a file (--max-history %d); %d readers call "
      "GetHistory (one call every %lld ms each) while one client posts; %d rounds of %.0f s per "
      "server, alternating\n",
      messages, size, messages, readers, static_cast<long long>(interval.count()), rounds, seconds);
  double p99[2] = {0, 0};
  for (std::size_t s = 0; s < totals.size(); ++s) {
    std::vector<double>& v = totals[s].micros;
    if (v.empty()) return std::fprintf(stderr, "no calls answered\n"), 1;
    std::sort(v.begin(), v.end());
    p99[s] = v[v.size() * 99 / 100];
    std::printf(
        "  %s: %zu calls, median %.1f ms, p90 %.1f ms, p99 %.1f ms, p99.9 %.1f ms, max %.1f ms; "
        "%llu posts, %llu compactions%s\n",
        binaries[s].c_str(), v.size(), v[v.size() / 2] / 1000, v[v.size() * 9 / 10] / 1000,
        p99[s] / 1000, v[v.size() * 999 / 1000] / 1000, v.back() / 1000,
        static_cast<unsigned long long>(totals[s].posts),
        static_cast<unsigned long long>(compactions[s]),
        totals[s].failed ? " (SOME CALLS FAILED)" : "");
  }
  if (totals.size() == 2) std::printf("  p99 ratio first/second: %.2f\n", p99[0] / p99[1]);
  // How long the compactions took, for a server that logs it.
  for (std::size_t s = 0; s < servers.size(); ++s) {
    const std::string log = ReadFile(servers[s].log);
    std::string took;
    for (std::size_t at = log.find("compacted to"); at != std::string::npos;
         at = log.find("compacted to", at + 1)) {
      const std::size_t in = log.find(" in ", at);
      const std::size_t end = log.find('\n', at);
      if (in != std::string::npos && in < end) took += " " + log.substr(in + 4, end - in - 4) + ",";
    }
    if (!took.empty()) {
      took.pop_back();
      std::printf("  %s logged its compactions taking%s\n", binaries[s].c_str(), took.c_str());
    }
  }
  return 0;
}

// The floor of a post's cost: a process that answers every call read on one connection with the
// same prebuilt bytes, the first time with the definitions a stream needs before them.
struct Floor {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

Floor StartFloor(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& reply) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  Floor floor;
  floor.port = acceptor.local_endpoint().port();
  floor.pid = ::fork();
  if (floor.pid != 0) return floor;
  // The child: one connection, answered until it ends.
  std::error_code error;
  tcp::socket socket = acceptor.accept(error);
  if (error) ::_exit(1);
  socket.set_option(tcp::no_delay(true), error);
  server::InputBuffer in(1u << 30);
  wire::StreamDecoder decoder(in);
  std::vector<std::uint8_t> buffer(65536);
  bool answered = false;
  for (;;) {
    while (in.values() < 2) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), error);
      if (error || !in.Append({buffer.data(), n}).ok()) ::_exit(0);
    }
    remote::Request header;
    (void)decoder.Decode(header);
    in.TookValue();
    (void)decoder.Skip();
    in.TookValue();
    asio::write(socket, asio::buffer(answered ? reply : first), error);
    if (error) ::_exit(0);
    answered = true;
  }
}

int PostCost(const std::vector<std::string>& binaries,
             const std::map<std::string, std::string>& options) {
  const int posts = Number(options, "--posts", 1000);
  const int rounds = Number(options, "--rounds", 3);
  std::vector<int> histories;
  {
    std::istringstream list(options.contains("--histories") ? options.at("--histories")
                                                            : "100,1000,10000");
    for (std::string item; std::getline(list, item, ',');)
      histories.push_back(std::stoi(item));
  }
  const chat::SendMessageArgs post{"poster01", std::string(64, 'p')};
  std::printf(
      "postcost: one client, %d posts into a full history of 8-byte senders and 64-byte contents; "
      "CPU per post, median of %d rounds in turns\n",
      posts, rounds);
  std::printf("| history | reply size | floor | ");
  for (const std::string& binary : binaries)
    std::printf("%s | x floor | ", binary.c_str());
  std::printf("\n|---:|---:|---:|");
  for (std::size_t i = 0; i < binaries.size(); ++i)
    std::printf("---:|---:|");
  std::printf("\n");
  for (const int history : histories) {
    // The reply each post gets once the history is full, as the servers write it.
    const std::vector<chat::Message> full(static_cast<std::size_t>(history),
                                          chat::Message{post.Sender, post.Content});
    VectorSink sink;
    wire::StreamEncoder encoder(sink);
    (void)encoder.Encode(remote::Response{std::string(chat::kSendMessage.name), 1, ""});
    (void)encoder.Encode(chat::SendMessageReply{true, full});
    const std::vector<std::uint8_t> first = sink.bytes();
    sink.bytes().clear();
    (void)encoder.Encode(remote::Response{std::string(chat::kSendMessage.name), 1, ""});
    (void)encoder.Encode(chat::SendMessageReply{true, full});
    const std::vector<std::uint8_t> reply = sink.bytes();

    struct Target {
      pid_t pid;
      std::unique_ptr<Client> client;
      std::vector<double> micros;
    };
    // Every process first, then the clients: a process started later would inherit their sockets.
    std::vector<RunningProgram> servers;
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      servers.push_back(StartServer(binaries[b], {"--max-history", std::to_string(history)},
                                    "postcost-" + std::to_string(b)));
    }
    const Floor floor = StartFloor(first, reply);
    std::vector<Target> targets;
    targets.push_back({floor.pid, std::make_unique<Client>(floor.port), {}});
    for (RunningProgram& server : servers)
      targets.push_back({server.child->pid(), std::make_unique<Client>(server.port), {}});
    std::uint64_t seq = 0;
    for (std::size_t t = 1; t < targets.size(); ++t) {  // the servers' histories made full
      for (int i = 0; i < history; ++i) {
        targets[t].client->Send(chat::kSendMessage.name, seq++, post);
        if (!targets[t].client->ReceiveSkipping())
          return std::fprintf(stderr, "a post failed\n"), 1;
      }
    }
    for (int round = 0; round < rounds; ++round) {
      for (Target& target : targets) {
        const double before = ProcessCpuClock(target.pid);
        for (int i = 0; i < posts; ++i) {
          target.client->Send(chat::kSendMessage.name, seq++, post);
          if (!target.client->ReceiveSkipping()) return std::fprintf(stderr, "a post failed\n"), 1;
        }
        target.micros.push_back((ProcessCpuClock(target.pid) - before) * 1e6 / posts);
      }
    }
    for (Target& target : targets)
      target.client.reset();
    ::kill(floor.pid, SIGTERM);
    ::waitpid(floor.pid, nullptr, 0);
    for (RunningProgram& server : servers)
      StopServer(server);
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double base = median(targets[0].micros);
    std::printf("| %d | %.1f KB | %.1f us | ", history, static_cast<double>(reply.size()) / 1000,
                base);
    for (std::size_t t = 1; t < targets.size(); ++t) {
      const double m = median(targets[t].micros);
      std::printf("%.1f us | %.2f | ", m, m / base);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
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
    std::fprintf(
        stderr,
        "usage: server_bench load|shared|hoard|idle|latency|start|stored|postcost SERVER [OTHER] "
        "[options]\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::vector<std::string> positional;
  const auto options = Options(argc, argv, 2, positional);
  if (positional.empty()) return 2;
  if (options.contains("--logs")) KeptDir() = options.at("--logs");
  int status = 2;
  if (mode == "load" && positional.size() <= 2) status = Loads(positional, options);
  if (mode == "hoard") status = Hoard(positional[0], options);
  if (mode == "shared") status = Shared(positional[0], options);
  if (mode == "idle") status = Idle(positional[0], options);
  if (mode == "stored" && positional.size() <= 2) status = Stored(positional, options);
  if (mode == "start" && positional.size() <= 2) status = Start(positional);
  if (mode == "postcost") status = PostCost(positional, options);
  if (mode == "latency" && positional.size() == 2) {
    status = Latency(positional[0], positional[1], options);
  }
  if (KeptDir().empty()) fs::remove_all(WorkDir());
  return status;
}
