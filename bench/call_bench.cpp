// The call rows of side_by_side: ChatServer.GetHistory calls to a talkery-server over loopback,
// next to a raw TCP exchange (no delay on both ends) of exactly the bytes the calls move.
//
//   calls/get/0, calls/get/100  each iteration one raw exchange (one request of the call's size
//                               out, one reply of its size back), one exchange through the floor
//                               client below, one call, and the call's bytes written and read by
//                               hand on a connection of their own to the same server, the history
//                               empty or 100 messages long; counters "raw", "floor", "call" and
//                               "server_raw"
//   calls/batch1000             each iteration 1000 calls started without waiting and their
//                               completions taken ("pipelined"), and 1000 calls one after
//                               another ("sequential"); empty history
//   calls/pipelined1000         each iteration 1000 raw requests written one by one and their
//                               replies read ("raw_pipelined"), 1000 calls started without
//                               waiting and their completions taken ("pipelined"), and the same
//                               calls' bytes written by hand to the server and its replies read
//                               ("server_pipelined"), in turns; empty history
// Timing both sides of a ratio within the same iteration keeps them comparable on a busy machine;
// each counter is the median over the iterations.
//
// The server is the binary named by TALKERY_SERVER, started on a free loopback port for each
// history length and stopped at exit. The raw peer is a thread of this process that answers each
// whole request with one write of the reply's size.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "bench/hand_codec.h"
#include "bench/side_by_side.h"
#include "chat/methods.h"
#include "remote/call_client.h"
#include "remote/call_headers.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/vector_sink.h"

namespace bench {
namespace {

constexpr int kBatch = 1000;

int ListenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int DialLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool ReceiveAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A talkery-server child process on a free loopback port, stopped when this goes.
class ServerProcess {
 public:
  ServerProcess() {
    const char* path = std::getenv("TALKERY_SERVER");
    if (path == nullptr) return;
    std::uint16_t port = 0;
    const int probe = ListenLoopback(port);  // a free port, handed to the server
    if (probe < 0) return;
    ::close(probe);
    const std::string port_text = std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The fixtures live until the process ends; the server goes with it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
      ::execl(path, path, "--host", "127.0.0.1", "--port", port_text.c_str(), "--max-history",
              "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      const int fd = DialLoopback(port);
      if (fd >= 0) {
        ::close(fd);
        address_ = "127.0.0.1:" + port_text;
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& address() const { return address_; }  // empty when it did not start
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::uint16_t port_ = 0;
};

// Reads a socket for a decoder, counting the bytes it hands over.
class CountingSocketSource final : public wire::ByteSource {
 public:
  explicit CountingSocketSource(int fd) : fd_(fd) {}
  wire::IoResult Read(std::span<std::uint8_t> bytes) override {
    const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
    if (n <= 0) return {0, base::EndOfStream()};
    count += static_cast<std::size_t>(n);
    return {static_cast<std::size_t>(n), {}};
  }
  std::size_t count = 0;

 private:
  int fd_;
};

// A second connection to the same server on which the call's own bytes are written and read by
// hand: the server's part of a call, without the client library. After the first call, which
// carries the definitions, every request is the same bytes and every reply the same size.
struct HandLink {
  int fd = -1;
  std::vector<std::uint8_t> request;
  std::size_t reply_size = 0;
};

bool OpenHandLink(std::uint16_t port, HandLink& link) {
  link.fd = DialLoopback(port);
  if (link.fd < 0) return false;
  wire::VectorSink sink;
  wire::StreamEncoder encoder(sink);
  remote::Request request{std::string(chat::kGetHistory.name), 1};
  (void)encoder.Encode(request);
  (void)encoder.Encode(chat::GetHistoryArgs{});
  const std::vector<std::uint8_t> first = sink.bytes();
  sink.Clear();
  request.Seq = 2;
  (void)encoder.Encode(request);
  (void)encoder.Encode(chat::GetHistoryArgs{});
  link.request = sink.bytes();

  // Nothing else is in flight, so the decoder reads exactly the reply of each request.
  CountingSocketSource source(link.fd);
  wire::StreamDecoder decoder(source);
  for (const std::vector<std::uint8_t>* bytes : {&first, &std::as_const(link.request)}) {
    source.count = 0;
    remote::Response response;
    if (!SendAll(link.fd, bytes->data(), bytes->size()) || !decoder.Decode(response).ok() ||
        !response.Error.empty() || !decoder.Skip().ok()) {
      return false;
    }
  }
  link.reply_size = source.count;
  return true;
}

// One server per history length, holding that many messages, with a client connected to it.
struct CallFixture {
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<remote::CallClient> client;
  HandLink hand_link;
};

CallFixture* CallFixtureFor(std::size_t history, std::string& failure) {
  static auto* fixtures = new std::map<std::size_t, std::unique_ptr<CallFixture>>();
  auto& slot = (*fixtures)[history];
  if (slot) return slot.get();
  auto f = std::make_unique<CallFixture>();
  f->server = std::make_unique<ServerProcess>();
  if (f->server->address().empty()) {
    failure = "no server: set TALKERY_SERVER to a talkery-server binary";
    return nullptr;
  }
  auto client = remote::CallClient::Connect("tcp", f->server->address());
  if (!client.ok()) {
    failure = client.error().text();
    return nullptr;
  }
  f->client = std::move(client).value();
  const chat::GetHistoryReply messages = MakeHistory(history);
  for (const chat::Message& m : messages.History) {
    chat::SendMessageArgs args{m.Sender, m.Content};
    chat::SendMessageReply reply;
    if (!f->client->Call(chat::kSendMessage.name, args, reply).ok() || !reply.Success) {
      failure = "posting the history failed";
      return nullptr;
    }
  }
  chat::GetHistoryArgs args;
  chat::GetHistoryReply reply;
  if (!f->client->Call(chat::kGetHistory.name, args, reply).ok() ||
      reply.History.size() != history) {
    failure = "the server's history is not as posted";
    return nullptr;
  }
  if (!OpenHandLink(f->server->port(), f->hand_link)) {
    failure = "the call's bytes written by hand were not answered";
    return nullptr;
  }
  slot = std::move(f);
  return slot.get();
}

// The bytes of a GetHistory call and of its reply once the definitions have been sent.
std::pair<std::size_t, std::size_t> CallSizes(std::size_t history) {
  wire::VectorSink sink;
  wire::StreamEncoder encoder(sink);
  remote::Request request{std::string(chat::kGetHistory.name), 1};
  (void)encoder.Encode(request);
  (void)encoder.Encode(chat::GetHistoryArgs{});
  sink.Clear();
  request.Seq = 2;
  (void)encoder.Encode(request);
  (void)encoder.Encode(chat::GetHistoryArgs{});
  const std::size_t request_size = sink.bytes().size();

  wire::VectorSink reply_sink;
  wire::StreamEncoder reply_encoder(reply_sink);
  remote::Response response{std::string(chat::kGetHistory.name), 1, {}};
  const chat::GetHistoryReply reply = MakeHistory(history);
  (void)reply_encoder.Encode(response);
  (void)reply_encoder.Encode(reply);
  reply_sink.Clear();
  response.Seq = 2;
  (void)reply_encoder.Encode(response);
  (void)reply_encoder.Encode(reply);
  return {request_size, reply_sink.bytes().size()};
}

// The bytes of a raw request: filler, as many as the call's request has (at most 4096).
const std::uint8_t* RawRequest() {
  static const std::vector<std::uint8_t> filler(4096, 0x33);
  return filler.data();
}

// A raw peer thread: answers every whole request of `request_size` bytes with one write of
// `reply`. The connection to it is made at once.
class RawPeer {
 public:
  RawPeer(std::size_t request_size, std::vector<std::uint8_t> reply)
      : request_size_(request_size), reply_(std::move(reply)) {
    std::uint16_t port = 0;
    listener_ = ListenLoopback(port);
    if (listener_ < 0) return;
    thread_ = std::thread([this] { Serve(); });
    client_ = DialLoopback(port);
  }
  ~RawPeer() {
    if (client_ >= 0) ::close(client_);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int client() const { return client_; }
  std::size_t request_size() const { return request_size_; }
  std::size_t reply_size() const { return reply_.size(); }

 private:
  void Serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<std::uint8_t> in(64 * 1024);
    std::size_t pending = 0;
    for (;;) {
      const ssize_t r = ::recv(fd, in.data(), in.size(), 0);
      if (r <= 0) break;
      pending += static_cast<std::size_t>(r);
      for (; pending >= request_size_; pending -= request_size_) {
        if (!SendAll(fd, reply_.data(), reply_.size())) break;
      }
    }
    ::close(fd);
  }

  std::size_t request_size_;
  std::vector<std::uint8_t> reply_;
  int listener_ = -1;
  int client_ = -1;
  std::thread thread_;
};

RawPeer& RawPeerFor(std::size_t history) {
  static auto* peers = new std::map<std::size_t, std::unique_ptr<RawPeer>>();
  auto& slot = (*peers)[history];
  if (!slot) {
    const auto [request, reply] = CallSizes(history);
    slot = std::make_unique<RawPeer>(request, std::vector<std::uint8_t>(reply, 0x5A));
  }
  return *slot;
}

// The floor of a client built as remote::CallClient is: the caller enters its call, writes the
// request and waits on a fresh completion queue of capacity 1; a reader thread reads the reply,
// decodes it into the caller's record and hands the call over through that queue. Only the
// encoding differs from a call: the request's bytes are ready-made (of the call's size) and the
// reply comes in the hand-written form, decoded by the hand-written decoder.
class HandedOverClient {
 public:
  explicit HandedOverClient(std::size_t history)
      : peer_(CallSizes(history).first, HandReply(history)) {
    if (peer_.client() >= 0) std::thread([this] { Read(); }).detach();
  }
  HandedOverClient(const HandedOverClient&) = delete;
  HandedOverClient& operator=(const HandedOverClient&) = delete;

  bool Exchange(chat::GetHistoryReply& reply) {
    auto done = std::make_shared<base::BoundedQueue<bool>>(1);
    {
      std::lock_guard lock(mutex_);
      waiting_ = {&reply, done};
    }
    if (!SendAll(peer_.client(), RawRequest(), peer_.request_size())) return false;
    return done->Take();
  }

 private:
  struct Waiting {
    chat::GetHistoryReply* reply = nullptr;
    std::shared_ptr<base::BoundedQueue<bool>> done;
  };

  static std::vector<std::uint8_t> HandReply(std::size_t history) {
    HandBuffer out;
    HandEncode(MakeHistory(history), out);
    return {out.bytes().begin(), out.bytes().end()};
  }

  void Read() {
    std::vector<std::uint8_t> in(peer_.reply_size());
    for (;;) {
      const bool received = ReceiveAll(peer_.client(), in.data(), in.size());
      Waiting waiting;
      {
        std::lock_guard lock(mutex_);
        waiting = std::exchange(waiting_, {});
      }
      if (waiting.done) waiting.done->Offer(received && HandDecode(in, *waiting.reply));
      if (!received) return;
    }
  }

  RawPeer peer_;
  std::mutex mutex_;
  Waiting waiting_;  // guarded by mutex_
};

HandedOverClient& HandedOverFor(std::size_t history) {
  static auto* clients = new std::map<std::size_t, std::unique_ptr<HandedOverClient>>();
  auto& slot = (*clients)[history];
  if (!slot) slot = std::make_unique<HandedOverClient>(history);
  return *slot;
}

using Clock = std::chrono::steady_clock;

double Nanoseconds(Clock::duration d) {
  return std::chrono::duration<double, std::nano>(d).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

bool OneCall(remote::CallClient& client, std::size_t history) {
  chat::GetHistoryReply reply;
  return client.Call(chat::kGetHistory.name, chat::GetHistoryArgs{}, reply).ok() &&
         reply.History.size() == history;
}

bool OneRawExchange(RawPeer& peer, std::vector<std::uint8_t>& reply) {
  return SendAll(peer.client(), RawRequest(), peer.request_size()) &&
         ReceiveAll(peer.client(), reply.data(), peer.reply_size());
}

// Each iteration makes one raw exchange, one exchange through the floor client, one call, and one
// exchange of the call's bytes with the server by hand, timed apart, so that all four see the same
// machine; the counters are the median time of each.
void GetPair(benchmark::State& state, std::size_t history) {
  std::string failure;
  CallFixture* f = CallFixtureFor(history, failure);
  if (f == nullptr) {
    state.SkipWithError(failure.c_str());
    return;
  }
  RawPeer& peer = RawPeerFor(history);
  HandedOverClient& handed_over = HandedOverFor(history);
  std::vector<std::uint8_t> reply(peer.reply_size());
  std::vector<double> calls;
  std::vector<double> raws;
  std::vector<double> floors;
  std::vector<double> servers;
  std::vector<std::uint8_t> server_reply(f->hand_link.reply_size);
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    const bool raw_ok = OneRawExchange(peer, reply);
    const Clock::time_point t1 = Clock::now();
    bool floor_ok = false;
    {
      chat::GetHistoryReply records;
      floor_ok = handed_over.Exchange(records) && records.History.size() == history;
    }
    const Clock::time_point t2 = Clock::now();
    const bool call_ok = OneCall(*f->client, history);
    const Clock::time_point t3 = Clock::now();
    const HandLink& link = f->hand_link;
    const bool server_ok = SendAll(link.fd, link.request.data(), link.request.size()) &&
                           ReceiveAll(link.fd, server_reply.data(), link.reply_size);
    const Clock::time_point t4 = Clock::now();
    if (!raw_ok || !floor_ok || !call_ok || !server_ok) {
      state.SkipWithError(!raw_ok     ? "raw exchange failed"
                          : !floor_ok ? "floor exchange failed"
                          : !call_ok  ? "call failed"
                                      : "exchange with the server by hand failed");
      return;
    }
    raws.push_back(Nanoseconds(t1 - t0));
    floors.push_back(Nanoseconds(t2 - t1));
    calls.push_back(Nanoseconds(t3 - t2));
    servers.push_back(Nanoseconds(t4 - t3));
  }
  state.counters["call"] = Median(calls);
  state.counters["raw"] = Median(raws);
  state.counters["floor"] = Median(floors);
  state.counters["server_raw"] = Median(servers);
}

bool CallsPipelined(remote::CallClient& client) {
  const chat::GetHistoryArgs args;
  std::vector<chat::GetHistoryReply> replies(kBatch);
  auto done = std::make_shared<remote::CompletionQueue>(kBatch);
  for (int i = 0; i < kBatch; ++i)
    client.StartCall(chat::kGetHistory.name, wire::ConstRef(args), wire::Ref(replies[i]), done);
  bool ok = true;
  for (int i = 0; i < kBatch; ++i)
    ok = done->Take()->Error.ok() && ok;
  return ok;
}

bool CallsSequential(remote::CallClient& client) {
  for (int i = 0; i < kBatch; ++i) {
    if (!OneCall(client, 0)) return false;
  }
  return true;
}

// One request of `request_size` bytes written kBatch times on `fd`, then all of `replies` read.
bool Pipelined(int fd, const std::uint8_t* request, std::size_t request_size,
               std::vector<std::uint8_t>& replies) {
  for (int i = 0; i < kBatch; ++i) {
    if (!SendAll(fd, request, request_size)) return false;
  }
  return ReceiveAll(fd, replies.data(), replies.size());
}

bool RawPipelined(RawPeer& peer, std::vector<std::uint8_t>& replies) {
  return Pipelined(peer.client(), RawRequest(), peer.request_size(), replies);
}

// The call's own bytes written by hand to the server 1000 times, then the 1000 replies read.
bool ServerPipelined(const HandLink& link, std::vector<std::uint8_t>& replies) {
  return Pipelined(link.fd, link.request.data(), link.request.size(), replies);
}

// Each iteration makes 1000 calls pipelined and 1000 calls one after another (empty history);
// the counters are the median time of each.
void BatchPair(benchmark::State& state) {
  std::string failure;
  CallFixture* f = CallFixtureFor(0, failure);
  if (f == nullptr) {
    state.SkipWithError(failure.c_str());
    return;
  }
  std::vector<double> pipelined;
  std::vector<double> sequential;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    const bool pipe_ok = CallsPipelined(*f->client);
    const Clock::time_point t1 = Clock::now();
    const bool seq_ok = CallsSequential(*f->client);
    const Clock::time_point t2 = Clock::now();
    if (!pipe_ok || !seq_ok) {
      state.SkipWithError("exchange failed");
      return;
    }
    pipelined.push_back(Nanoseconds(t1 - t0));
    sequential.push_back(Nanoseconds(t2 - t1));
  }
  state.counters["pipelined"] = Median(pipelined);
  state.counters["sequential"] = Median(sequential);
}

// Each iteration makes 1000 raw exchanges pipelined, 1000 calls pipelined, and the same calls'
// bytes written by hand to the server with its 1000 replies read, in an order that turns each
// iteration; the counters are the median time of each. How fast a pipelined exchange runs
// depends on where the system has just placed the other side's thread (on the benchmark's own
// CPU it runs up to three times faster), and what ran before decides that: the turning order
// gives each of the three every place equally often.
void PipelinedTriple(benchmark::State& state) {
  std::string failure;
  CallFixture* f = CallFixtureFor(0, failure);
  if (f == nullptr) {
    state.SkipWithError(failure.c_str());
    return;
  }
  RawPeer& peer = RawPeerFor(0);
  std::vector<std::uint8_t> replies(peer.reply_size() * kBatch);
  std::vector<std::uint8_t> server_replies(f->hand_link.reply_size * kBatch);
  std::vector<double> times[3];
  int first = 0;
  for (auto _ : state) {
    for (int step = 0; step < 3; ++step) {
      const int which = (first + step) % 3;
      const Clock::time_point start = Clock::now();
      const bool ok = which == 0   ? RawPipelined(peer, replies)
                      : which == 1 ? CallsPipelined(*f->client)
                                   : ServerPipelined(f->hand_link, server_replies);
      times[which].push_back(Nanoseconds(Clock::now() - start));
      if (!ok) {
        state.SkipWithError("exchange failed");
        return;
      }
    }
    first = (first + 1) % 3;
  }
  state.counters["raw_pipelined"] = Median(times[0]);
  state.counters["pipelined"] = Median(times[1]);
  state.counters["server_pipelined"] = Median(times[2]);
}

}  // namespace

void RegisterCallBenchmarks() {
  for (const std::size_t history : {std::size_t{0}, std::size_t{100}}) {
    benchmark::RegisterBenchmark(("calls/get/" + std::to_string(history)).c_str(),
                                 [history](benchmark::State& s) { GetPair(s, history); })
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("calls/batch1000", BatchPair)->UseRealTime();
  benchmark::RegisterBenchmark("calls/pipelined1000", PipelinedTriple)->UseRealTime();
}

}  // namespace bench
