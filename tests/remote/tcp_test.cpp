// Connecting over TCP and the connection itself, against real loopback peers.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/system_message.h"
#include "loopback_peer.h"
#include "remote/tcp_connection.h"
#include "remote/tcp_dial.h"
#include "remote/tcp_resolve.h"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;
using testing::LoopbackPort;
using testing::Socket;

// The cast drops the fraction, so 249.9 ms reads as 249 and passes a limit of 250, while 299.9 ms
// reads as 299 and misses a floor of 300.
std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Finds out by trying to build an IPv6 LoopbackPort. Tests that need such a peer ask here first
// and skip themselves, so a machine without IPv6 does not count as a failure.
bool HaveIpv6Loopback() {
  LoopbackPort probe(AF_INET6);
  return probe.ok();
}

// A failed getsockopt gives -1, the same value the variable starts with, so an unreadable option
// cannot match an exact expectation such as 15.
int IntOption(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(fd, level, option, &value, &length) != 0) return -1;
  return value;
}

std::string Refused() {
  return base::SystemMessage(ECONNREFUSED);
}

TEST(TcpDialTest, ClosedLoopbackPortFailsAtOnceNamingTheAddress) {
  LoopbackPort closed(AF_INET, /*listening=*/false);
  ASSERT_TRUE(closed.ok());
  const auto start = Clock::now();
  auto result = DialTcp("tcp", closed.text());
  // Loopback answers a closed port with a refusal right away; a dial that sat out a timer before
  // reporting it would go past this limit.
  EXPECT_LT(Since(start), std::chrono::milliseconds(500));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "dial tcp " + closed.text() + ": connect: " + Refused());
  // The comparison above takes its expected text from the same SystemMessage, so it holds for any
  // wording. This one fixes the wording itself.
  EXPECT_EQ(Refused(), "Connection refused");
}

TEST(TcpDialTest, HostNameFailureNamesTheResolversFirstAddress) {
  LoopbackPort closed(AF_INET, /*listening=*/false);
  ASSERT_TRUE(closed.ok());
  const std::string address = "localhost:" + std::to_string(closed.port());
  auto resolved = ResolveTcp("tcp", address);
  ASSERT_TRUE(resolved.ok()) << resolved.error().text();
  auto result = DialTcp("tcp", address);
  ASSERT_FALSE(result.ok());
  // Whichever loopback address the resolver lists first, with the port.
  const std::string first = resolved->front().ToText();
  EXPECT_EQ(result.error().text(), "dial tcp " + first + ": connect: " + Refused());
}

// All three ports refuse. The error has to name v6a, not v6b, the other primary, nor v4, the
// fallback.
TEST(TcpDialTest, WhenBothListsFailTheErrorIsThePrimariesFirst) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  LoopbackPort v6a(AF_INET6, false), v6b(AF_INET6, false), v4(AF_INET, false);
  ASSERT_TRUE(v6a.ok() && v6b.ok() && v4.ok());
  const auto start = Clock::now();
  auto result = DialAddresses("tcp", {v6a.address(), v6b.address()}, {v4.address()});
  // The fallbacks start as soon as the primaries have failed, not after the head start.
  EXPECT_LT(Since(start), std::chrono::milliseconds(250));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "dial tcp " + v6a.text() + ": connect: " + Refused());
}

// Success takes two steps: the refused IPv6 primary hands over to the fallbacks, then the refused
// v4_closed hands over to v4 in the same list.
TEST(TcpDialTest, FailedPrimaryFallsBackAtOnceAndLaterAddressesInAListAreTried) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  LoopbackPort v6(AF_INET6, false), v4_closed(AF_INET, false), v4(AF_INET);
  ASSERT_TRUE(v6.ok() && v4_closed.ok() && v4.ok());
  const auto start = Clock::now();
  auto result = DialAddresses("tcp", {v6.address()}, {v4_closed.address(), v4.address()});
  EXPECT_LT(Since(start), std::chrono::milliseconds(250));
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ((*result)->remote_address(), v4.text());
  // The listener must hold the connection too, so the success is seen from both ends.
  EXPECT_TRUE(v4.Accept().valid());
}

// A listener whose accept queue is full drops new SYNs: a connect to it hangs.
TEST(TcpDialTest, FallbacksGetTheirStartAfterTheHeadStart) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  LoopbackPort stuck(AF_INET, true, /*backlog=*/0), v6(AF_INET6);
  ASSERT_TRUE(stuck.ok() && v6.ok());
  // Kept in a vector so that the sockets stay open, and hold their places in the queue, until the
  // test ends.
  std::vector<Socket> fillers;
  // Nothing accepts on `stuck`, so these connects use up its queue. The sockets do not block, and
  // the results are ignored because an unfinished connect is reported as an error.
  for (int i = 0; i < 3; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back().fd(), stuck.address().get(), stuck.address().length);
  }
  {
    Socket probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(probe.fd(), stuck.address().get(), stuck.address().length);
    pollfd p{probe.fd(), POLLOUT, 0};
    // Zero from poll means that 200 ms passed with the probe neither connected nor failed, which
    // is the hang this test needs. Any other result means the queue still answers, and the timing
    // below would prove nothing.
    if (::poll(&p, 1, 200) != 0) GTEST_SKIP() << "cannot make a connect hang here";
  }
  // Taken only after the probe, whose 200 ms would otherwise count towards the 300 ms floor.
  const auto start = Clock::now();
  auto result = DialAddresses("tcp", {stuck.address()}, {v6.address()});
  const auto elapsed = Since(start);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ((*result)->remote_address(), v6.text());
  // Not before the head start, and long before the stuck primary itself gives up (about 3 s).
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

TEST(TcpDialTest, ConnectionHasNoDelayAndKeepAlive) {
  LoopbackPort listener;
  ASSERT_TRUE(listener.ok());
  auto result = DialTcp("tcp", listener.text());
  ASSERT_TRUE(result.ok()) << result.error().text();
  const int fd = (*result)->native_socket();
  EXPECT_NE(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  // Keepalive times are in seconds: the first probe goes out after 15 s of silence and the next
  // ones 15 s apart. With 9 unanswered, a vanished peer is given up after about 15 + 9 * 15 = 150
  // s.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
  Socket peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ((*result)->remote_address(), listener.text());
  // The system picks the local port, so only the start is compared: rfind with position 0 looks
  // nowhere but at the beginning of the string.
  EXPECT_EQ((*result)->local_address().rfind("127.0.0.1:", 0), 0u);
}

TEST(TcpDialTest, Ipv6LiteralInBrackets) {
  if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  LoopbackPort listener(AF_INET6);
  ASSERT_TRUE(listener.ok());
  const std::string address = "[::1]:" + std::to_string(listener.port());
  EXPECT_EQ(listener.text(), address);
  auto result = DialTcp("tcp", address);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ((*result)->remote_address(), address);
  // The same address has just connected as "tcp", so the failure comes from asking for IPv4 only.
  auto wrong_family = DialTcp("tcp4", address);
  ASSERT_FALSE(wrong_family.ok());
}

TEST(TcpDialTest, AddressAndResolutionErrors) {
  struct Case {
    const char* network;
    const char* address;
    const char* text;
  };
  // These texts name no target between the network and the colon, unlike the connect failures
  // above. 65536 is one past the largest 16-bit port, and a service name such as "http" is refused
  // as a port.
  const Case cases[] = {
      {"tcp", "localhost", "dial tcp: address localhost: missing port in address"},
      {"tcp", "::1:80", "dial tcp: address ::1:80: too many colons in address"},
      {"tcp", "[::1]", "dial tcp: address [::1]: missing port in address"},
      {"tcp", "[::1:80", "dial tcp: address [::1:80: missing ']' in address"},
      {"tcp", "localhost:http", "dial tcp: address localhost:http: invalid port"},
      {"tcp", "localhost:65536", "dial tcp: address localhost:65536: invalid port"},
      {"udp", "localhost:80", "dial udp: unknown network udp"},
  };
  for (const Case& c : cases) {
    auto result = DialTcp(c.network, c.address);
    ASSERT_FALSE(result.ok()) << c.address;
    EXPECT_EQ(result.error().text(), c.text);
  }
  // A name that does not exist: "no such host" where the resolver can say so; without a
  // reachable name service the resolver's own message.
  auto missing = DialTcp("tcp", "nosuchhost.invalid:8080");
  ASSERT_FALSE(missing.ok());
  const std::string prefix = "dial tcp: lookup nosuchhost.invalid: ";
  const std::string& text = missing.error().text();
  // This has to stop the test: substr below throws std::out_of_range when the text is shorter than
  // the prefix.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  const std::string cause = text.substr(prefix.size());
  EXPECT_TRUE(cause == "no such host" || cause.rfind("getaddrinfo: ", 0) == 0) << text;
}

// A connected pair: our TcpConnection and the peer's socket.
struct Pair {
  std::unique_ptr<TcpConnection> conn;
  Socket peer;
};

// One thread can do both ends, because the kernel completes the connect from the listen queue
// before Accept is called. A failed dial comes back as a null `conn`, so callers assert on both
// members before using them.
Pair Connected(const LoopbackPort& listener) {
  auto result = DialTcp("tcp", listener.text());
  if (!result.ok()) return Pair{nullptr, Socket()};
  return Pair{std::move(result).value(), listener.Accept()};
}

std::string Prefix(const char* op, const TcpConnection& conn) {
  return std::string(op) + " tcp " + conn.local_address() + "->" + conn.remote_address() + ": ";
}

TEST(TcpConnectionTest, ReadsWritesAndSeesTheCleanEnd) {
  LoopbackPort listener;
  auto [conn, peer] = Connected(listener);
  ASSERT_TRUE(conn && peer.valid());
  const std::vector<std::uint8_t> out = {1, 2, 3, 4, 5};
  const wire::IoResult wrote = conn->Write(out);
  EXPECT_EQ(wrote.count, 5u);
  EXPECT_TRUE(wrote.error.ok());
  EXPECT_EQ(peer.Receive(5), out);

  ASSERT_TRUE(peer.SendAll({9, 8, 7}));
  peer.Reset();
  std::uint8_t buffer[16];
  std::size_t got = 0;
  wire::IoResult read;
  // TCP may deliver the three bytes in pieces, so the counts are added up until a read reports an
  // error, which must then be the end of the stream.
  while ((read = conn->Read(buffer)).error.ok())
    got += read.count;
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(buffer[0], 9);
  EXPECT_TRUE(read.error.Is(base::Error::Code::kEndOfStream));
}

TEST(TcpConnectionTest, ResetByPeerIsAReadErrorAndWritingToItRaisesNoSignal) {
  LoopbackPort listener;
  auto [conn, peer] = Connected(listener);
  ASSERT_TRUE(conn && peer.valid());
  peer.Abort();
  std::uint8_t buffer[16];
  const wire::IoResult read = conn->Read(buffer);
  // The first "read" is the operation, the second the system call that failed.
  EXPECT_EQ(read.error.text(), Prefix("read", *conn) + "read: " + base::SystemMessage(ECONNRESET));
  // The process survives writing to the dead connection; the write reports the system's error.
  const std::vector<std::uint8_t> bytes(100000, 0x55);
  wire::IoResult wrote;
  // A write may still succeed before the system reports the dead connection, so up to ten are
  // made. On POSIX such a write can raise SIGPIPE, which by default would kill the whole test
  // process.
  for (int i = 0; i < 10 && wrote.error.ok(); ++i)
    wrote = conn->Write(bytes);
  EXPECT_EQ(wrote.error.text().rfind(Prefix("write", *conn) + "write: ", 0), 0u)
      << wrote.error.text();
}

TEST(TcpConnectionTest, CloseWakesABlockedReadAndLaterUseFails) {
  LoopbackPort listener;
  auto [conn, peer] = Connected(listener);
  ASSERT_TRUE(conn && peer.valid());
  wire::IoResult read;
  // `read` and the connection are shared with this thread until join. No ASSERT may stand in
  // between: it would return early and destroy a joinable std::thread, which calls std::terminate.
  std::thread reader([&, c = conn.get()] {
    std::uint8_t buffer[16];
    read = c->Read(buffer);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the read block
  const auto start = Clock::now();
  EXPECT_TRUE(conn->Close().ok());
  // Joining also orders the reader's store to `read` before the checks below.
  reader.join();
  EXPECT_LT(Since(start), std::chrono::milliseconds(1000));
  const std::string closed = "use of closed network connection";
  EXPECT_EQ(read.error.text(), Prefix("read", *conn) + closed);
  std::uint8_t buffer[4];
  EXPECT_EQ(conn->Read(buffer).error.text(), Prefix("read", *conn) + closed);
  EXPECT_EQ(conn->Write(std::vector<std::uint8_t>{1}).error.text(),
            Prefix("write", *conn) + closed);
  // Only the first Close succeeds; a second one reports the closed connection like any other late
  // use.
  EXPECT_EQ(conn->Close().text(), Prefix("close", *conn) + closed);
  // The peer sees the connection end.
  EXPECT_TRUE(peer.Receive(1).empty());
}

// Close racing reads and writes on other threads: every operation ends, none on a reused socket.
TEST(TcpConnectionTest, CloseRacingReadsAndWrites) {
  LoopbackPort listener;
  for (int round = 0; round < 100; ++round) {
    auto [conn, peer] = Connected(listener);
    ASSERT_TRUE(conn && peer.valid());
    std::thread reader([c = conn.get()] {
      std::uint8_t buffer[64];
      // The peer sends nothing, so this read normally waits until Close ends it.
      while (c->Read(buffer).error.ok()) {
      }
    });
    std::thread writer([c = conn.get()] {
      const std::vector<std::uint8_t> bytes(512, 1);
      // The peer never reads, so a write can also block once the socket buffers are full, and
      // Close has to end that too.
      while (c->Write(bytes).error.ok()) {
      }
    });
    // Moves Close from 0 to 1980 microseconds after the threads are started, so that it meets them
    // at different points: not yet running, between calls or inside one.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
    EXPECT_TRUE(conn->Close().ok());
    // The joins are the real check: an operation that Close failed to end would hang the test
    // here.
    reader.join();
    writer.join();
  }
}

}  // namespace
}  // namespace remote
