/*
 * Puts one or more chat servers on localhost under load and checks that they end with one
 * consistent history. RunLoad starts well-behaved clients, which post messages and check each
 * reply, next to others that keep breaking the protocol until the last good client is done.
 * Callbacks run on a pool of threads, with a strand per client, and the clients meet only in Run:
 * its counters, its failure list and its table of predecessors. From each reply a good client
 * notes which post came just before its own. Once the threads are joined, Verify follows those
 * links back from the newest post and compares the chain with the history a fresh connection
 * fetches.
 */
#include "load_client.h"

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <charconv>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "chat/methods.h"
#include "chat/records.h"
#include "remote/call_headers.h"
#include "server/input_buffer.h"
#include "wire/byte_io.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"

namespace servertest {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// These marks are negative because post numbers start at 0: none can be taken for a post, and the
// walk in Verify stops at whichever it meets.
constexpr std::int64_t kNoPredecessor = -1;  // the history was empty before the post
constexpr std::int64_t kForeign = -2;        // a message that is not one of this run's posts
constexpr std::int64_t kNoReply = -3;        // no reply seen for the post

// options.port goes first, so endpoints[0] is the server whose history RunLoad verifies in full,
// and the others are compared with it.
std::vector<tcp::endpoint> Endpoints(const LoadOptions& options) {
  std::vector<std::uint16_t> ports = options.more_ports;
  ports.insert(ports.begin(), options.port);
  std::vector<tcp::endpoint> endpoints;
  for (std::uint16_t port : ports)
    endpoints.emplace_back(asio::ip::make_address_v4("127.0.0.1"), port);
  return endpoints;
}

// What all clients of one run share. They hold it by reference, so it has to outlive them and
// their pending handlers.
struct Run {
  explicit Run(const LoadOptions& options)
      : options(options),
        endpoints(Endpoints(options)),
        predecessor(static_cast<std::size_t>(options.clients) * options.posts, kNoReply) {}

  // Clients call this from several threads, hence the lock. Only the first 20 texts are kept, so a
  // run that fails everywhere still gives a readable result.
  void Fail(std::string text) {
    std::lock_guard lock(mutex);
    if (result.failures.size() < 20) result.failures.push_back(std::move(text));
  }
  // The post's number in this run, from its Sender "c<client>" and Content "<index>".
  std::int64_t PostId(const chat::Message& m) const {
    // With 100 posts per client, "c3" and "7" give 3 * 100 + 7 = 307. Both numbers are checked
    // against the options because the result is used as an index into predecessor; an empty
    // Content does not parse and is foreign.
    int client = 0;
    int index = 0;
    if (m.Sender.size() < 2 || m.Sender[0] != 'c') return kForeign;
    const char* s = m.Sender.data() + 1;
    const char* c = m.Content.data();
    if (std::from_chars(s, m.Sender.data() + m.Sender.size(), client).ec != std::errc() ||
        std::from_chars(c, c + m.Content.size(), index).ec != std::errc() || client < 0 ||
        client >= options.clients || index < 0 || index >= options.posts) {
      return kForeign;
    }
    // Widened before the multiplication, since clients times posts may not fit an int.
    return static_cast<std::int64_t>(client) * options.posts + index;
  }

  // A copy, so the run does not depend on the caller's object.
  const LoadOptions options;
  asio::io_context io;
  // Of every server; the n-th client of each kind uses the n-th of them in turn.
  const std::vector<tcp::endpoint> endpoints;
  // With three servers, clients 0, 3 and 6 use the first and client 4 the second.
  const tcp::endpoint& EndpointOf(int client) const {
    return endpoints[static_cast<std::size_t>(client) % endpoints.size()];
  }
  // Needs no lock: clients write separate elements, and Verify reads them only after the threads
  // are joined. An entry still at kNoReply marks a post whose reply was not seen or not accepted.
  std::vector<std::int64_t> predecessor;  // by post number; each written by its poster only
  std::mutex mutex;
  LoadResult result;  // failures guarded by mutex; the counts are kept in the atomics below
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> misbehaving_connections{0};
  // Reaching 0 stamps the end of the run and tells the misbehaving clients to stop.
  std::atomic<int> good_running{0};
  // Only the last good client to finish writes the end, and RunLoad reads it after the join.
  Clock::time_point start;
  Clock::time_point end;
};

// Posts `posts` messages; checks every reply and notes each post's predecessor.
class GoodClient : public std::enable_shared_from_this<GoodClient> {
 public:
  // The socket's strand keeps this client's handlers from overlapping, so its own fields need no
  // lock. Clients whose id is a multiple of pipelined_every send all posts at once; the divisor
  // must not be 0, and client 0 is pipelined whatever its value.
  GoodClient(Run& run, int id)
      : run_(run),
        id_(id),
        pipelined_(id % run.options.pipelined_every == 0),
        socket_(asio::make_strand(run.io)),
        in_(1u << 30),
        decoder_(in_),
        encoder_(sink_) {}

  void Start() {
    // Counted here, before RunLoad runs the context, and not on connecting: otherwise a quick
    // client could bring the count to 0 while others were still waiting to connect.
    ++run_.good_running;
    socket_.async_connect(run_.EndpointOf(id_),
                          [self = shared_from_this()](const std::error_code& e) {
                            if (e) return self->Finish("connect: " + e.message());
                            std::error_code ignored;
                            self->socket_.set_option(tcp::no_delay(true), ignored);
                            // A pipelined client queues every post before its first reply; the
                            // others queue one, and OnRead queues the next after each reply.
                            const int first = self->pipelined_ ? self->run_.options.posts : 1;
                            for (int k = 0; k < first; ++k)
                              self->Queue();
                            self->Flush();
                            // Reading starts without waiting for the write, so replies are drained
                            // while a long batch of calls is still going out.
                            self->Read();
                          });
  }

 private:
  // Only encodes into sink_; nothing is sent until Flush. The sequence number and the Content are
  // both sent_, which lets Check work out from the count of replies which post is being answered.
  void Queue() {
    const std::uint64_t seq = static_cast<std::uint64_t>(sent_);
    // Into memory, which takes every write: nothing to fail.
    (void)encoder_.Encode(remote::Request{std::string(chat::kSendMessage.name), seq});
    (void)encoder_.Encode(chat::SendMessageArgs{"c" + std::to_string(id_), std::to_string(sent_)});
    ++sent_;
  }

  void Flush() {
    // One write at a time: calls queued meanwhile gather in sink_ and are picked up when the
    // handler flushes again.
    if (writing_ || sink_.bytes().empty()) return;
    writing_ = true;
    // async_write needs its bytes untouched until it completes, so they move to out_ while the
    // encoder goes on appending to sink_.
    out_.swap(sink_.bytes());
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const std::error_code& e, std::size_t) {
                        self->writing_ = false;
                        // The next swap hands this vector to the sink, so it must be empty or the
                        // same calls would be sent twice.
                        self->out_.clear();
                        if (e) return self->Finish("write: " + e.message());
                        self->Flush();
                      });
  }

  void Read() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [self = shared_from_this()](const std::error_code& e, std::size_t n) {
                              self->OnRead(e, n);
                            });
  }

  void OnRead(const std::error_code& e, std::size_t n) {
    // Closing the socket completes a pending read with an error, which must not count as a failure
    // once the client has finished.
    if (done_) return;
    if (e) return Finish("read after " + std::to_string(received_) + " replies: " + e.message());
    if (base::Error error = in_.Append({buffer_.data(), n}); !error.ok()) {
      return Finish("reply stream: " + error.text());
    }
    // A reply is two values, header and body. Waiting for both means neither is decoded from a
    // partial reply; one read may bring several replies or none.
    while (in_.values() >= 2) {
      remote::Response header;
      chat::SendMessageReply reply;
      base::Error error = decoder_.Decode(header);
      in_.TookValue();
      if (error.ok()) error = decoder_.Decode(reply);
      in_.TookValue();
      if (!error.ok()) return Finish("reply: " + error.text());
      // Check has already recorded what was wrong, so no second text is added.
      if (!Check(header, reply)) return Finish("");
      ++received_;
      ++run_.calls;
      if (!pipelined_ && sent_ < run_.options.posts) {
        Queue();
        Flush();
      }
    }
    // No further read is started, and without pending handlers this client leaves the context no
    // work.
    if (received_ == run_.options.posts) return Finish("");
    Read();
  }

  // Runs before received_ is raised, so received_ is the number of the reply in hand, counted from
  // 0.
  bool Check(const remote::Response& header, const chat::SendMessageReply& reply) {
    const std::string who =
        "client " + std::to_string(id_) + " reply " + std::to_string(received_) + ": ";
    if (!header.Error.empty()) {
      run_.Fail(who + "error " + header.Error);
      return false;
    }
    // Replies have to come in the order of the calls, also for a pipelined client.
    if (header.Seq != static_cast<std::uint64_t>(received_)) {
      run_.Fail(who + "seq " + std::to_string(header.Seq));
      return false;
    }
    if (!reply.Success || reply.History.empty()) {
      run_.Fail(who + "post not accepted");
      return false;
    }
    // The same numbering as PostId: client 2 with 100 posts each expects its sixth reply,
    // received_ 5, to end with post 205.
    const std::int64_t own = static_cast<std::int64_t>(id_) * run_.options.posts + received_;
    if (run_.PostId(reply.History.back()) != own) {
      run_.Fail(who + "the history does not end with the post");
      return false;
    }
    ++run_.accepted;
    // A history of one message means nothing came before the post. This holds only if the servers
    // keep at least two messages; with a limit of one, every post would look like the first.
    run_.predecessor[static_cast<std::size_t>(own)] =
        reply.History.size() < 2 ? kNoPredecessor
                                 : run_.PostId(reply.History[reply.History.size() - 2]);
    return true;
  }

  void Finish(const std::string& failure) {
    // The read and the write handler can both get here; a second pass would lower good_running
    // twice.
    if (done_) return;
    done_ = true;
    if (!failure.empty()) run_.Fail("client " + std::to_string(id_) + ": " + failure);
    std::error_code ignored;
    socket_.close(ignored);
    // The atomic decrement yields 0 for exactly one client, so a single thread writes the end
    // time.
    if (--run_.good_running == 0) run_.end = Clock::now();
  }

  Run& run_;
  const int id_;
  const bool pipelined_;
  tcp::socket socket_;
  // Declared before the decoder, as sink_ is before the encoder, because each is built on the one
  // above it.
  server::InputBuffer in_;
  wire::StreamDecoder decoder_;
  VectorSink sink_;
  wire::StreamEncoder encoder_;
  std::vector<std::uint8_t> out_;
  // A member, since the pending read fills it after Read has returned; there is one read at a
  // time.
  std::array<std::uint8_t, 65536> buffer_{};
  int sent_ = 0;
  int received_ = 0;
  bool writing_ = false;
  bool done_ = false;
};

// Comes and goes while well-behaved clients are running, misbehaving in turn: garbage, half a
// call then silence, nothing at all, a reset in the middle of a call, calls whose replies it never
// reads.
class BadClient : public std::enable_shared_from_this<BadClient> {
 public:
  BadClient(Run& run, int id)
      : run_(run),
        kind_(id),
        server_(id),
        strand_(asio::make_strand(run.io)),
        socket_(strand_),
        timer_(strand_),
        random_(static_cast<unsigned>(id)) {}

  // The only place where a client stops: with no good client left it starts nothing, the last
  // handler lets go of the object, and the context can run out of work.
  void Next() {
    if (run_.good_running == 0) return;
    // A closed connection is not reused; each round gets a new socket on the same strand.
    socket_ = tcp::socket(strand_);
    // The kind advances even if the connect fails. Client 3 goes through 3, 4, 0, 1, 2 and round
    // again, so clients with neighbouring ids misbehave differently at the same time.
    const int kind = kind_++ % 5;
    socket_.async_connect(run_.EndpointOf(server_),
                          [self = shared_from_this(), kind](const std::error_code& e) {
                            if (e) return self->Later(100);
                            ++self->run_.misbehaving_connections;
                            self->Misbehave(kind);
                          });
  }

 private:
  // The name is read as a C string, so it has to end in a null.
  static std::string Call(const char* method, std::uint64_t seq) {
    VectorSink sink;
    wire::StreamEncoder encoder(sink);
    (void)encoder.Encode(remote::Request{method, seq});  // into memory: nothing to fail
    (void)encoder.Encode(chat::GetHistoryArgs{});
    return {sink.bytes().begin(), sink.bytes().end()};
  }

  void Misbehave(int kind) {
    std::string bytes;
    int linger_ms = 0;
    switch (kind) {
      case 0:  // garbage: the server closes the connection at once
        for (int i = 0; i < 300; ++i)
          bytes += static_cast<char>(random_() & 0xFF);
        linger_ms = 200;
        break;
      case 1: {  // half a call, then silence
        const std::string call = Call(chat::kGetHistory.name.data(), 1);
        bytes = call.substr(0, call.size() / 2);
        linger_ms = 300;
        break;
      }
      case 2:  // nothing at all
        // The empty write below completes without sending anything, so only the timer keeps the
        // connection open.
        linger_ms = 300;
        break;
      case 3: {  // a reset in the middle of a call
        const std::string call = Call(chat::kGetHistory.name.data(), 1);
        // The last three bytes are held back, so the call is never complete when the reset comes.
        bytes = call.substr(0, call.size() - 3);
        linger_ms = 0;
        break;
      }
      default:  // calls whose replies are never read
        for (std::uint64_t seq = 0; seq < 20; ++seq)
          bytes += Call(chat::kGetHistory.name.data(), seq);
        linger_ms = 1000;
        break;
    }
    // Shared with the handler so that the bytes outlive this function until the write completes.
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(
        socket_, asio::buffer(*data),
        [self = shared_from_this(), data, kind, linger_ms](const std::error_code&, std::size_t) {
          // Closing with a linger time of zero makes TCP send a reset instead of an orderly end.
          if (kind == 3) {
            std::error_code ignored;
            self->socket_.set_option(asio::socket_base::linger(true, 0), ignored);
            self->socket_.close(ignored);
            return self->Later(20);
          }
          // A failed write is ignored, as the server may already have hung up; the client waits
          // its time without reading, closes and takes up the next kind.
          self->timer_.expires_after(std::chrono::milliseconds(linger_ms));
          self->timer_.async_wait([self](const std::error_code&) {
            std::error_code ignored;
            self->socket_.close(ignored);
            self->Next();
          });
        });
  }

  void Later(int ms) {
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this()](const std::error_code&) { self->Next(); });
  }

  Run& run_;
  // Grows with each round, whereas server_ stays at the id, so one client tries all kinds on the
  // same server.
  int kind_;
  const int server_;  // the one of the servers it misbehaves at
  // Declared before the socket and the timer, which are built on it; their handlers thus never run
  // at the same time.
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::minstd_rand random_;
};

// The final history, asked for by one more client.
bool FinalHistory(Run& run, const tcp::endpoint& endpoint, std::vector<chat::Message>& history) {
  // A context of its own, never run, because the calls here block. The run's context has stopped
  // by now, having run out of work.
  asio::io_context io;
  tcp::socket socket(io);
  std::error_code error;
  socket.connect(endpoint, error);
  if (error) {
    run.Fail("final client: connect: " + error.message());
    return false;
  }
  VectorSink sink;
  wire::StreamEncoder encoder(sink);
  (void)encoder.Encode(remote::Request{std::string(chat::kGetHistory.name), 1});  // into memory
  (void)encoder.Encode(chat::GetHistoryArgs{});
  asio::write(socket, asio::buffer(sink.bytes()), error);
  server::InputBuffer in(1u << 30);
  wire::StreamDecoder decoder(in);
  std::array<std::uint8_t, 65536> buffer{};
  // A failed write skips the loop, and a failed read or a refused chunk ends it; all of these then
  // show as fewer than two values below.
  while (!error && in.values() < 2) {
    const std::size_t n = socket.read_some(asio::buffer(buffer), error);
    if (!error && !in.Append({buffer.data(), n}).ok()) break;
  }
  remote::Response header;
  chat::GetHistoryReply reply;
  if (in.values() < 2 || !decoder.Decode(header).ok() || !decoder.Decode(reply).ok() ||
      !header.Error.empty()) {
    run.Fail("final client: no history");
    return false;
  }
  // Assigned only on success; after a failure the caller's vector is unchanged.
  history = std::move(reply.History);
  return true;
}

// Needs all client threads joined and the counts already copied into result, as the first message
// prints that copy.
void Verify(Run& run, const std::vector<chat::Message>& history) {
  const LoadOptions& o = run.options;
  const std::uint64_t expected = static_cast<std::uint64_t>(o.clients) * o.posts;
  if (run.accepted != expected) {
    run.Fail("accepted " + std::to_string(run.result.accepted) + " posts of " +
             std::to_string(expected));
  }
  if (history.empty()) return run.Fail("the final history is empty");
  // Back from the newest post through the predecessors.
  std::vector<std::int64_t> chain;
  // Stops the walk if links form a loop, such as 7 to 5 and back to 7, which would otherwise have
  // no end.
  std::vector<bool> seen(run.predecessor.size(), false);
  // The walk goes from new to old, so a client's indexes must fall: 4 then 2 passes, 2 then 3
  // fails. INT_MAX lets the first one seen be any index. Gaps are left to the count below.
  std::vector<int> next_index(static_cast<std::size_t>(o.clients), INT_MAX);
  for (std::int64_t post = run.PostId(history.back()); post >= 0;
       post = run.predecessor[static_cast<std::size_t>(post)]) {
    if (seen[static_cast<std::size_t>(post)]) return run.Fail("a post appears twice");
    seen[static_cast<std::size_t>(post)] = true;
    // Undoes PostId: with 100 posts each, 307 is client 3, index 7.
    const auto client = static_cast<std::size_t>(post / o.posts);
    const int index = static_cast<int>(post % o.posts);
    if (index >= next_index[client]) {
      return run.Fail("client " + std::to_string(client) + "'s posts out of order");
    }
    next_index[client] = index;
    chain.push_back(post);
    // Checked here because kNoReply is negative and would end the loop quietly, leaving only a
    // wrong count to report.
    if (run.predecessor[static_cast<std::size_t>(post)] == kNoReply) {
      return run.Fail("a post in the history whose poster saw no reply");
    }
  }
  // The chain also ends at a foreign message, so a post by someone else in the middle of the run
  // shows up as a shortfall.
  if (chain.size() != expected) {
    run.Fail("the history holds " + std::to_string(chain.size()) + " of the " +
             std::to_string(expected) + " accepted posts");
  }
  // With 1000 posts in the chain and a limit of 300, the history must hold exactly 300. The bound
  // also keeps both indexes below in range.
  const std::size_t window = std::min<std::size_t>(o.max_history, chain.size());
  if (history.size() != window) {
    return run.Fail("the final history has " + std::to_string(history.size()) + " messages, not " +
                    std::to_string(window));
  }
  // The history is oldest first and the chain newest first, so one is read from its back and the
  // other from its front.
  for (std::size_t i = 0; i < window; ++i) {
    if (run.PostId(history[history.size() - 1 - i]) != chain[i]) {
      return run.Fail("the final history is not the newest posts");
    }
  }
}

}  // namespace

LoadResult RunLoad(const LoadOptions& options) {
  Run run(options);
  // Connecting is part of the measured time.
  run.start = Clock::now();
  std::vector<std::shared_ptr<GoodClient>> good;
  for (int i = 0; i < options.clients; ++i) {
    good.push_back(std::make_shared<GoodClient>(run, i));
    // The first operations are started before any thread runs the context, since run returns at
    // once when there is no work.
    good.back()->Start();
  }
  for (int i = 0; i < options.misbehaving; ++i)
    std::make_shared<BadClient>(run, i)->Next();
  std::vector<std::thread> threads;
  for (int i = 1; i < options.threads; ++i)
    threads.emplace_back([&run] { run.io.run(); });
  // The calling thread is one of options.threads, so the loop above starts one fewer.
  run.io.run();
  for (std::thread& thread : threads)
    thread.join();
  // The handlers are over, so result can be filled and read without the lock.
  run.result.calls = run.calls;
  run.result.accepted = run.accepted;
  run.result.misbehaving_connections = run.misbehaving_connections;
  // Measured to the last good client's finish, leaving out the time the misbehaving ones take to
  // wind down.
  run.result.seconds = std::chrono::duration<double>(run.end - run.start).count();
  good.clear();
  std::vector<chat::Message> history;
  // Without the first server's history there is nothing to verify or compare; FinalHistory has
  // recorded the failure.
  if (!FinalHistory(run, run.endpoints[0], history)) return run.result;
  Verify(run, history);
  // Servers sharing one history end with the same one.
  for (std::size_t i = 1; i < run.endpoints.size(); ++i) {
    std::vector<chat::Message> other;
    // A server that gives no history is already recorded as a failure, so only those that answered
    // are compared.
    if (FinalHistory(run, run.endpoints[i], other) && other != history) {
      run.Fail("server " + std::to_string(i) + " ends with another history than server 0");
    }
  }
  return run.result;
}

}  // namespace servertest
