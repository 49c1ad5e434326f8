// Connecting over Winsock and the connection itself, against loopback peers in this process.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/system_message.h"
#include "remote/tcp_connection.h"
#include "remote/tcp_dial.h"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A socket on 127.0.0.1 with a port of the system's choice, listening or only bound (a port
// where nothing listens).
class LoopbackPort {
 public:
  // On a failure it returns early with port_ still 0, which is what ok() tests; a socket already
  // opened is left to the destructor.
  explicit LoopbackPort(bool listening = true) {
    WSADATA data;
    // Winsock calls fail until WSAStartup has run, and this may be the first use of Winsock in the
    // process.
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // The order matters: bind with port 0 lets the system choose, getsockname then writes the
    // chosen port into `address`, and listen runs only if asked for.
    if (socket_ == INVALID_SOCKET ||
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (listening && listen(socket_, 4) != 0)) {
      return;
    }
    // The port is stored in network byte order and must be swapped before text() prints it.
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPort() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  bool ok() const { return port_ != 0; }
  std::string text() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for a connection and hands over a raw handle, which the caller has to close.
  SOCKET Accept() const { return ::accept(socket_, nullptr, nullptr); }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  unsigned short port_ = 0;
};

// Starts from zero because an option may fill fewer than the four bytes offered; the rest then do
// not disturb the result. A failure gives -1.
int IntOption(SOCKET socket, int level, int option) {
  DWORD value = 0;
  int length = sizeof value;
  if (getsockopt(socket, level, option, reinterpret_cast<char*>(&value), &length) != 0) return -1;
  return static_cast<int>(value);
}

TEST(WindowsMessage, IsTheSystemsTextInUtf8OnOneLine) {
  wchar_t wide[512] = {};
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, WSAECONNREFUSED, 0, wide, 512, nullptr);
  ASSERT_GT(length, 0u);
  const std::string message = base::WindowsMessage(WSAECONNREFUSED);
  ASSERT_FALSE(message.empty());
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
  // The same characters as the system's UTF-16 text, without its line break.
  std::wstring expected(wide, length);
  // System messages end in a line break, sometimes after a space, so all three characters are
  // stripped from the end until another one is met.
  while (!expected.empty() &&
         (expected.back() == L'\n' || expected.back() == L'\r' || expected.back() == L' ')) {
    expected.pop_back();
  }
  // Three bytes per UTF-16 unit always suffice: a single unit needs at most three, and a surrogate
  // pair needs four for its two units.
  std::string narrow(expected.size() * 3, '\0');
  // The call returns the number of bytes written, and the resize cuts the spare room off. No
  // terminator is counted, since the input length is given explicitly.
  narrow.resize(static_cast<std::size_t>(
      WideCharToMultiByte(CP_UTF8, 0, expected.data(), static_cast<int>(expected.size()),
                          narrow.data(), static_cast<int>(narrow.size()), nullptr, nullptr)));
  EXPECT_EQ(message, narrow);
  EXPECT_EQ(base::WindowsMessage(0xDEADBEEF).empty(), false);
}

TEST(TcpDialTest, ClosedLoopbackPortFailsNamingConnectExAndTheSystemsMessage) {
  LoopbackPort closed(/*listening=*/false);
  ASSERT_TRUE(closed.ok());
  const auto start = Clock::now();
  auto result = DialTcp("tcp", closed.text());
  ASSERT_FALSE(result.ok());
  // Far looser than a loopback refusal might suggest: Windows repeats a refused connect before it
  // reports the failure.
  EXPECT_LT(Since(start), std::chrono::seconds(5));
  EXPECT_EQ(result.error().text(),
            "dial tcp " + closed.text() + ": connectex: " + base::WindowsMessage(WSAECONNREFUSED));
}

TEST(TcpDialTest, ConnectionHasNoDelayAndKeepAlive) {
  LoopbackPort listener;
  ASSERT_TRUE(listener.ok());
  auto result = DialTcp("tcp", listener.text());
  ASSERT_TRUE(result.ok()) << result.error().text();
  const SOCKET socket = (*result)->native_socket();
  EXPECT_NE(IntOption(socket, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(IntOption(socket, SOL_SOCKET, SO_KEEPALIVE), 0);
  // The connection already waits in the listen queue, so this returns without a second thread.
  const SOCKET peer = listener.Accept();
  ASSERT_NE(peer, INVALID_SOCKET);
  EXPECT_EQ((*result)->remote_address(), listener.text());
  EXPECT_EQ((*result)->local_address().rfind("127.0.0.1:", 0), 0u);
  closesocket(peer);
}

TEST(TcpDialTest, AddressAndResolutionErrors) {
  auto missing_port = DialTcp("tcp", "localhost");
  ASSERT_FALSE(missing_port.ok());
  EXPECT_EQ(missing_port.error().text(), "dial tcp: address localhost: missing port in address");
  // A name that does not exist: "no such host" where the resolver can say so; without a
  // reachable name service the resolver's call and message.
  auto missing = DialTcp("tcp", "nosuchhost.invalid:8080");
  ASSERT_FALSE(missing.ok());
  const std::string prefix = "dial tcp: lookup nosuchhost.invalid: ";
  const std::string& text = missing.error().text();
  // Stops the test on a mismatch, since the cause is cut out by the prefix's length.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  const std::string cause = text.substr(prefix.size());
  EXPECT_TRUE(cause == "no such host" || cause.rfind("getaddrinfow: ", 0) == 0) << text;
}

struct Pair {
  std::unique_ptr<TcpConnection> conn;
  // A plain handle with no owner, so each test closes it itself.
  SOCKET peer = INVALID_SOCKET;
};

Pair Connected(const LoopbackPort& listener) {
  auto result = DialTcp("tcp", listener.text());
  // The empty Pair has a null `conn` and, from the member's initializer, INVALID_SOCKET as its
  // peer; the tests assert on both.
  if (!result.ok()) return {};
  return Pair{std::move(result).value(), listener.Accept()};
}

std::string Prefix(const char* op, const TcpConnection& conn) {
  return std::string(op) + " tcp " + conn.local_address() + "->" + conn.remote_address() + ": ";
}

TEST(TcpConnectionTest, ReadsWritesAndSeesTheCleanEnd) {
  LoopbackPort listener;
  auto [conn, peer] = Connected(listener);
  ASSERT_TRUE(conn && peer != INVALID_SOCKET);
  const std::vector<std::uint8_t> sent = {1, 2, 3, 0x1A, 0xFF};
  EXPECT_TRUE(conn->Write(sent).error.ok());
  char received[5] = {};
  int got = 0;
  // recv may return less than asked for: after 2 bytes the next call asks for 3 more at received +
  // 2. Zero or an error stops the test, as the loop would otherwise never end.
  while (got < 5) {
    const int n = recv(peer, received + got, 5 - got, 0);
    ASSERT_GT(n, 0);
    got += n;
  }
  // Where char is signed, 0xFF is held as -1; converting to uint8_t restores 255, so the
  // comparison is by byte value.
  EXPECT_EQ(std::vector<std::uint8_t>(received, received + 5), sent);

  ASSERT_EQ(send(peer, "hey", 3, 0), 3);
  std::uint8_t buffer[3];
  std::size_t read = 0;
  while (read < 3) {
    // The span shrinks with what has arrived: after one byte it covers the last two, so pieces
    // land one after another and never overrun the buffer.
    const wire::IoResult r = conn->Read(std::span(buffer + read, 3 - read));
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    read += r.count;
  }
  EXPECT_EQ(std::string(buffer, buffer + 3), "hey");
  // The peer has received all five bytes by now. Closing with unread data would reset the
  // connection instead of ending it in order.
  closesocket(peer);
  // The end of the stream is reported bare, without the "read tcp ..." prefix of other read
  // errors.
  EXPECT_EQ(conn->Read(buffer).error.text(), "EOF");
}

TEST(TcpConnectionTest, CloseWakesABlockedReadAndLaterUseFails) {
  LoopbackPort listener;
  auto [conn, peer] = Connected(listener);
  ASSERT_TRUE(conn && peer != INVALID_SOCKET);
  wire::IoResult read;
  std::thread reader([&, c = conn.get()] {
    std::uint8_t buffer[16];
    read = c->Read(buffer);
  });
  // Nothing signals that the read has reached the system, so the pause only makes it very likely
  // that Close meets a blocked one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the read block
  const auto start = Clock::now();
  EXPECT_TRUE(conn->Close().ok());
  reader.join();
  // The clock starts just before Close, so this bounds the wake-up alone, without the pause.
  EXPECT_LT(Since(start), std::chrono::milliseconds(2000));
  const std::string closed = "use of closed network connection";
  EXPECT_EQ(read.error.text(), Prefix("read", *conn) + closed);
  EXPECT_EQ(conn->Write(std::vector<std::uint8_t>{1}).error.text(),
            Prefix("write", *conn) + closed);
  EXPECT_EQ(conn->Close().text(), Prefix("close", *conn) + closed);
  // The peer sees the connection end.
  char byte;
  // Zero means an orderly end; a reset would give SOCKET_ERROR.
  EXPECT_EQ(recv(peer, &byte, 1, 0), 0);
  closesocket(peer);
}

}  // namespace
}  // namespace remote
