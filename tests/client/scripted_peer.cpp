/*
 * Plays a server over real loopback sockets, so that a test decides what the client receives and
 * when. The constructor opens the listeners, Accept takes a connection and builds a decoder and an
 * encoder on it, and ReadCall and the Reply methods then work through those two. Impl is the byte
 * source and sink beneath them: it holds the descriptors and logs incoming bytes as they are read.
 * Accept must succeed before calls can be read or answered; without a connection ReadCall reports
 * an error and the replies do nothing.
 */
#include "tests/client/scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wire/byte_io.h"
#include "wire/record.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"

namespace client_test {

// The body that goes with an error reply: a record without fields.
struct InvalidRequest {};
WIRE_RECORD(client_test, InvalidRequest);

namespace {

constexpr std::uint16_t kPort = 8080;

// Returns a listening socket bound to the loopback address of `family`, which the caller must
// close, or -1 with nothing left open.
int Listen(int family) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Lets bind succeed while connections of an earlier listener on this port are still in
  // TIME_WAIT. It must be set before bind.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    // Keeps this socket to IPv6, as IPv4 has a listener of its own on the same port.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(kPort);
    address.sin6_addr = in6addr_loopback;
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The decoder and encoder are built on this object, so it has to outlive them. It therefore owns
// them as well as the descriptors.
class ScriptedPeer::Impl : public wire::ByteSource, public wire::ByteSink {
 public:
  ~Impl() override {
    CloseConnection();
    for (const int fd : listeners)
      close(fd);
  }

  // A signal restarts the read, and a count of 0 from the system means the client closed. When the
  // receive time set in Accept runs out, read returns -1, so a silent client shows up as a failure
  // and not as end of stream.
  wire::IoResult Read(std::span<std::uint8_t> bytes) override {
    for (;;) {
      const ssize_t n = read(connection, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, base::Error::Failure(std::string("peer read: ") + strerror(errno))};
      if (n == 0) return {0, base::EndOfStream()};
      received.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(n));
      return {static_cast<std::size_t>(n), {}};
    }
  }

  // Loops because send may take just part of the bytes. On failure the count tells how many went
  // out before it.
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
      // would by default end the whole test process.
      const ssize_t n = send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return {done, base::Error::Failure(std::string("peer write: ") + strerror(errno))};
      }
      done += static_cast<std::size_t>(n);
    }
    return {done, {}};
  }

  // May be called repeatedly: the -1 guards against closing a descriptor twice. Resetting the
  // encoder and decoder is what makes later replies and ReadCall see that there is no connection.
  // `received` is kept, so a test can still inspect it.
  void CloseConnection() {
    decoder.reset();
    encoder.reset();
    if (connection >= 0) close(connection);
    connection = -1;
  }

  std::vector<int> listeners;
  int connection = -1;
  std::string received;
  // Declared ahead of the decoder and encoder built with it, so it is destroyed after them.
  // CloseConnection leaves it alone, so one registry serves successive connections.
  wire::TypeRegistry registry;
  std::unique_ptr<wire::StreamDecoder> decoder;
  std::unique_ptr<wire::StreamEncoder> encoder;
};

// IPv4 is required: if it fails, `failure_` is set and the listener list stays empty, which makes
// Accept return false at once.
ScriptedPeer::ScriptedPeer() : impl_(std::make_unique<Impl>()) {
  const int v4 = Listen(AF_INET);
  if (v4 < 0) {
    failure_ = std::string("listen on 127.0.0.1:8080: ") + std::strerror(errno);
    return;
  }
  impl_->listeners.push_back(v4);
  // IPv6 may be missing; the host name resolves to IPv4 then anyway.
  if (const int v6 = Listen(AF_INET6); v6 >= 0) impl_->listeners.push_back(v6);
}

ScriptedPeer::~ScriptedPeer() = default;

// Polls the IPv4 and IPv6 listeners together, since the client may come in through either. A poll
// that times out (0) or fails (-1) counts as no connection.
bool ScriptedPeer::Accept(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (const int fd : impl_->listeners)
    fds.push_back({fd, POLLIN, 0});
  if (fds.empty() || poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) <= 0) {
    return false;
  }
  for (const pollfd& p : fds) {
    if ((p.revents & POLLIN) == 0) continue;
    impl_->connection = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (impl_->connection < 0) return false;
    const timeval limit{10, 0};  // a client that stops talking fails the read, not the test run
    setsockopt(impl_->connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    impl_->decoder = std::make_unique<wire::StreamDecoder>(*impl_, impl_->registry);
    impl_->encoder = std::make_unique<wire::StreamEncoder>(*impl_, impl_->registry);
    return true;
  }
  return false;
}

ReceivedCall ScriptedPeer::ReadCall() {
  ReceivedCall call;
  if (!impl_->decoder) {
    call.error = base::Error::Failure("no connection");
    return call;
  }
  call.error = impl_->decoder->Decode(call.header);
  if (!call.error.ok()) return call;
  if (call.header.ServiceMethod == "ChatServer.SendMessage") {
    call.error = impl_->decoder->Decode(call.message);
  } else {
    // The unused argument still has to be taken off the stream, or the next ReadCall would find it
    // where it expects a header.
    call.error = impl_->decoder->Skip();
  }
  return call;
}

// The header goes first and the record follows if the header could be encoded. Encoding errors are
// dropped here, so a test has to notice them through what the client does.
void ScriptedPeer::ReplyHistory(std::uint64_t seq, const std::vector<chat::Message>& history) {
  if (!impl_->encoder) return;
  const remote::Response header{.ServiceMethod = "ChatServer.GetHistory", .Seq = seq, .Error = ""};
  const chat::GetHistoryReply reply{.History = history};
  if (impl_->encoder->Encode(header).ok()) (void)impl_->encoder->Encode(reply);
}

// `success` travels in the reply record while the header's Error stays empty, so a false value
// reaches the client as a normal reply and not as a call error.
void ScriptedPeer::ReplySend(std::uint64_t seq, bool success,
                             const std::vector<chat::Message>& history) {
  if (!impl_->encoder) return;
  const remote::Response header{.ServiceMethod = "ChatServer.SendMessage", .Seq = seq, .Error = ""};
  const chat::SendMessageReply reply{.Success = success, .History = history};
  if (impl_->encoder->Encode(header).ok()) (void)impl_->encoder->Encode(reply);
}

void ScriptedPeer::ReplyError(std::uint64_t seq, const std::string& method,
                              const std::string& text) {
  if (!impl_->encoder) return;
  const remote::Response header{.ServiceMethod = method, .Seq = seq, .Error = text};
  // A record follows the header even for an error, so replies keep the same shape of header and
  // then body.
  if (impl_->encoder->Encode(header).ok()) (void)impl_->encoder->Encode(InvalidRequest{});
}

// Goes past the encoder, so a test can send cut-short or malformed data.
void ScriptedPeer::SendRaw(std::string_view bytes) {
  if (impl_->connection < 0) return;
  (void)impl_->Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void ScriptedPeer::CloseConnection() {
  impl_->CloseConnection();
}

bool ScriptedPeer::WaitForClientClose(std::chrono::milliseconds timeout) {
  if (impl_->connection < 0) return false;
  pollfd p{impl_->connection, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  std::uint8_t byte;
  // poll also reports a closed connection as readable, so one read decides: end of stream gives
  // true, while a stray byte or a reset gives false. A stray byte is added to `received`.
  const wire::IoResult result = impl_->Read(std::span(&byte, 1));
  return result.count == 0 && result.error.Is(base::Error::Code::kEndOfStream);
}

const std::string& ScriptedPeer::received() const {
  return impl_->received;
}

}  // namespace client_test
