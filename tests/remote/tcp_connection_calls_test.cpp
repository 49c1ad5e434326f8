// The connection's reading, writing and closing against socket calls played by the test, with the
// outcomes each platform's documentation gives: what a signal, a cancelled call or a failed
// shutdown does to a read, on the platform the test is built for.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/socket_ops.h"
#include "remote/tcp_connection.h"

namespace remote {
namespace {

#ifdef _WIN32
// What a receive that closesocket or CancelIoEx cancelled fails with.
constexpr int kInterrupted = WSAEINTR;
constexpr int kNetworkDown = WSAENETDOWN;
constexpr int kNotConnected = WSAENOTCONN;
constexpr bool kSignalsInterruptCalls = false;
#else
constexpr int kInterrupted = EINTR;
constexpr int kNetworkDown = ENETDOWN;
constexpr int kNotConnected = ENOTCONN;
constexpr bool kSignalsInterruptCalls = true;
#endif

constexpr NativeSocket kSocket = static_cast<NativeSocket>(7);

// One outcome of a receive: bytes (n > 0), the end (0), or a failure (-1 and the error).
struct Outcome {
  long long n;
  int error = 0;
};

// Receives follow a script. A receive whose script says `block` waits until the socket is shut
// down and then ends as `after_shutdown` says, as a blocked receive does on the platform.
class ScriptedCalls final : public socket_ops::ConnectedCalls {
 public:
  struct Step {
    Outcome outcome;
    bool block = false;
  };

  mutable std::deque<Step> receives;
  Outcome after_shutdown{0};
  int shutdown_error = 0;

  long long SendSome(NativeSocket, std::span<const std::uint8_t> bytes) const override {
    return static_cast<long long>(bytes.size());
  }

  long long ReceiveSome(NativeSocket socket, std::span<std::uint8_t> bytes) const override {
    std::unique_lock lock(mutex_);
    EXPECT_EQ(socket, kSocket);
    ++receive_calls_;
    changed_.notify_all();
    if (receives.empty()) {
      // A receive made again after its socket was shut down in vain would wait for good.
      ADD_FAILURE() << "a receive the script has no outcome for";
      last_error_ = kNetworkDown;
      return -1;
    }
    const Step step = receives.front();
    receives.pop_front();
    Outcome outcome = step.outcome;
    if (step.block) {
      changed_.wait(lock, [&] { return shut_down_; });
      outcome = after_shutdown;
    }
    if (outcome.n > 0) std::fill_n(bytes.begin(), outcome.n, std::uint8_t{'x'});
    last_error_ = outcome.error;
    return outcome.n;
  }

  int ShutdownBoth(NativeSocket) const override {
    std::lock_guard lock(mutex_);
    ++shutdown_calls_;
    // Windows cancels a blocked receive whether the shutdown worked or not; elsewhere a receive
    // ends only when the shutdown worked or the peer has gone.
    if (shutdown_error != kNetworkDown || !kSignalsInterruptCalls) shut_down_ = true;
    changed_.notify_all();
    return shutdown_error;
  }

  bool Close(NativeSocket) const override {
    std::lock_guard lock(mutex_);
    ++close_calls_;
    return true;
  }

  int LastError() const override { return last_error_; }

  void WaitForReceive(int calls) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return receive_calls_ >= calls; });
  }
  int receive_calls() const {
    std::lock_guard lock(mutex_);
    return receive_calls_;
  }
  int close_calls() const {
    std::lock_guard lock(mutex_);
    return close_calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int receive_calls_ = 0;
  mutable int shutdown_calls_ = 0;
  mutable int close_calls_ = 0;
  mutable bool shut_down_ = false;
  static thread_local int last_error_;
};

thread_local int ScriptedCalls::last_error_ = 0;

const std::string kEnds = "127.0.0.1:41000->127.0.0.1:8080";

std::string ReadError(int error) {
  return "read tcp " + kEnds + ": " + std::string(socket_ops::kReadCall) + ": " +
         socket_ops::Message(error);
}

// A receive that fails with the interruption error, the connection still open: a signal's
// interruption (POSIX) is made again; on Windows the error means a cancelled call and ends the
// read.
TEST(TcpConnectionCalls, AnInterruptedReceiveIsMadeAgainOnlyWhereSignalsInterruptCalls) {
  ScriptedCalls calls;
  calls.receives = {{{-1, kInterrupted}}, {{3}}};
  TcpConnection connection(kSocket, "127.0.0.1:41000", "127.0.0.1:8080", calls);
  std::uint8_t buffer[8];
  const wire::IoResult result = connection.Read(buffer);
  if (kSignalsInterruptCalls) {
    EXPECT_TRUE(result.error.ok()) << result.error.text();
    EXPECT_EQ(result.count, 3u);
    EXPECT_EQ(calls.receive_calls(), 2);
  } else {
    EXPECT_EQ(result.error.text(), ReadError(kInterrupted));
    EXPECT_EQ(result.count, 0u);
    EXPECT_EQ(calls.receive_calls(), 1);
  }
}

// Close while a read waits in another thread: the read ends as closed after its one receive, and
// Close reports a shutdown that failed for another reason than a peer that has already gone.
TEST(TcpConnectionCalls, CloseEndsABlockedReadOnceAndReportsAFailedShutdown) {
  struct Case {
    const char* name;
    int shutdown_error;
    Outcome blocked_receive_ends;
    std::string close_error;
    bool read_in_progress = true;
  };
  std::vector<Case> cases = {
      {"shut down", 0, {0}, ""},
      {"peer already gone", kNotConnected, {-1, kNotConnected}, ""},
  };
  const std::string failed_shutdown =
      "close tcp " + kEnds + ": shutdown: " + socket_ops::Message(kNetworkDown);
  if (kSignalsInterruptCalls) {
    // Nothing wakes a blocked read when the shutdown fails, so only the report is checked.
    cases.push_back({"shutdown failed", kNetworkDown, {0}, failed_shutdown, false});
  } else {
    // Windows: the cancelled receive fails with WSAEINTR, with or without a shutdown.
    cases[0].blocked_receive_ends = {-1, kInterrupted};
    cases.push_back({"shutdown failed", kNetworkDown, {-1, kInterrupted}, failed_shutdown});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCalls calls;
    calls.receives = {{{0}, /*block=*/true}};
    calls.after_shutdown = c.blocked_receive_ends;
    calls.shutdown_error = c.shutdown_error;
    TcpConnection connection(kSocket, "127.0.0.1:41000", "127.0.0.1:8080", calls);
    wire::IoResult read{};
    std::thread reader;
    if (c.read_in_progress) {
      reader = std::thread([&] {
        std::uint8_t buffer[8];
        read = connection.Read(buffer);
      });
      calls.WaitForReceive(1);
    }
    const base::Error closed = connection.Close();
    if (c.read_in_progress) {
      reader.join();
      EXPECT_EQ(read.error.text(), "read tcp " + kEnds + ": use of closed network connection");
      EXPECT_EQ(calls.receive_calls(), 1);
    }
    EXPECT_EQ(closed.text(), c.close_error);
    EXPECT_EQ(calls.close_calls(), 1);
  }
}

}  // namespace
}  // namespace remote
