// talkery-server as a program against peers that send hostile shapes: what each costs the server
// process, measured from outside (/proc/<pid>/stat for CPU time, /proc/<pid>/status for resident
// memory). Each case runs in a network namespace of its own, on localhost:8080.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "bench/hostile_shapes.h"
#include "chat/records.h"
#include "child_process.h"
#include "remote/call_headers.h"
#include "tests/support/network_namespace.h"
#include "wire/stream_encoder.h"
#include "wire/vector_sink.h"

namespace {

namespace fs = std::filesystem;
using servertest::ChildProcess;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// CPU seconds the process has spent, user and system, from /proc/<pid>/stat.
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A size in bytes from /proc/<pid>/status ("VmHWM", "VmRSS").
std::size_t StatusBytes(pid_t pid, const std::string& name) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// A TCP connection to localhost:8080.
class Connection {
 public:
  Connection() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends all of `bytes`; false once the peer has closed or reset the connection.
  bool Send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Waits up to `timeout` for the server to answer or to end the connection.
  bool AnsweredOrClosed(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_ = -1;
};

// The bytes of a call's header, as a client's encoder writes them (its types numbered from 64).
std::string CallHeader(const std::string& method) {
  wire::VectorSink sink;
  wire::TypeRegistry registry;
  wire::StreamEncoder encoder(sink, registry);
  EXPECT_TRUE(encoder.Encode(remote::Request{method, 1}).ok());
  return {sink.bytes().begin(), sink.bytes().end()};
}

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = test_support::EnterOwnNetwork();
    ASSERT_EQ(failure, "") << "needs root for a network namespace";
    log_ = (fs::temp_directory_path() / ("talkery-hostile-" + std::to_string(::getpid()) + ".log"))
               .string();
    // TALKERY_SERVER_UNDER_TEST names another build of the server to measure, such as an older one.
    const char* binary = std::getenv("TALKERY_SERVER_UNDER_TEST");
    server_ = ChildProcess::Start(binary != nullptr ? binary : TALKERY_SERVER_BINARY, {}, log_);
    ASSERT_NE(server_, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(log_).find("listening on") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the server did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void TearDown() override {
    if (server_ != nullptr) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
    fs::remove(log_);
  }

  // Whether the server still answers an ordinary call on a new connection.
  bool StillServes() {
    Connection c;
    if (!c.ok()) return false;
    wire::VectorSink sink;
    wire::TypeRegistry registry;
    wire::StreamEncoder encoder(sink, registry);
    if (!encoder.Encode(remote::Request{"ChatServer.GetHistory", 1}).ok() ||
        !encoder.Encode(chat::GetHistoryArgs{}).ok()) {
      return false;
    }
    const std::string call(sink.bytes().begin(), sink.bytes().end());
    return c.Send(call) && c.AnsweredOrClosed(std::chrono::seconds(10));
  }

  std::string log_;
  std::unique_ptr<ChildProcess> server_;
};

// One call of about 1 MB, whatever its shape, costs the server well under a second of CPU.
TEST_F(HostilePeerTest, AMegabyteCallOfAnyShapeCostsUnderASecondOfCpu) {
  constexpr std::size_t kBytes = 1000000;
  struct Shape {
    const char* name;
    std::string body;
  };
  const Shape shapes[] = {
      {"empty lists at depth 200", wiretest::EmptyListsAtDepth(200, kBytes)},
      {"empty lists at depth 3", wiretest::EmptyListsAtDepth(3, kBytes)},
      {"chains 200 deep", wiretest::DeepChains(200, kBytes)},
      {"chains 10000 deep", wiretest::DeepChains(10000, kBytes)},
      {"self-referring records", wiretest::DeepRecords(100, kBytes)},
      {"fields each a fresh definition", wiretest::ManyFreshDefinitions(4000)},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Connection c;
    ASSERT_TRUE(c.ok());
    const double before = CpuSeconds(server_->pid());
    // The server may refuse the call before it has all of it; then sending stops early.
    (void)c.Send(CallHeader("ChatServer.SendMessage") + shape.body);
    EXPECT_TRUE(c.AnsweredOrClosed(std::chrono::seconds(60)));
    const double spent = CpuSeconds(server_->pid()) - before;
    std::printf("%-32s %8zu bytes: %.2f s of server CPU\n", shape.name, shape.body.size(), spent);
    EXPECT_LT(spent, 1.0);
  }
  EXPECT_TRUE(StillServes());
}

// 34 MB of small valid definitions, then nothing, cost the server far less than 64 MiB.
TEST_F(HostilePeerTest, ThirtyFourMegabytesOfDefinitionsCostUnder64MiB) {
  const pid_t pid = server_->pid();
  const std::size_t resident_before = StatusBytes(pid, "VmRSS");
  Connection c;
  ASSERT_TRUE(c.ok());
  constexpr std::size_t kTotal = 34000000;
  std::size_t sent = 0;
  std::int32_t next = 64;
  while (sent < kTotal) {
    const std::string piece = wiretest::SmallDefinitions(10000, next);
    next += 10000;
    if (!c.Send(piece)) break;  // the server refused the stream and closed it
    sent += piece.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t peak = StatusBytes(pid, "VmHWM");
  const std::size_t resident = StatusBytes(pid, "VmRSS");
  std::printf("sent %zu bytes of definitions; server resident %zu -> %zu bytes, peak %zu\n", sent,
              resident_before, resident, peak);
  EXPECT_LT(peak - std::min(peak, resident_before), std::size_t{64} << 20);
  EXPECT_LT(resident - std::min(resident, resident_before), std::size_t{64} << 20);
  EXPECT_TRUE(StillServes());
}

}  // namespace
