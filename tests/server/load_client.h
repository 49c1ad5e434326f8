// A crowd of chat clients against one server, driven from one event loop (run by a few threads):
// well-behaved clients posting (some pipelining all their calls, some one call at a time) while
// misbehaving ones come and go. Afterwards it checks that the history holds exactly every accepted
// post, each client's posts in its own order.
//
// How the check works: the reply to a post carries the history right after it, so it ends with
// the post itself, and the message before it is the post's predecessor. Following predecessors
// back from the last message of the final history must visit every accepted post exactly once,
// each client's posts in its own order, and the final history must be the newest of them.
#ifndef TALKERY_TESTS_SERVER_LOAD_CLIENT_H_
#define TALKERY_TESTS_SERVER_LOAD_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/byte_io.h"

namespace servertest {

// Collects what an encoder writes, to be sent as one piece.
class VectorSink final : public wire::ByteSink {
 public:
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {bytes.size(), {}};
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct LoadOptions {
  std::uint16_t port = 0;  // on 127.0.0.1
  // Further servers sharing the history of the first: clients (and misbehaving ones) are spread
  // over all of them in turn, and each must end with the same history.
  std::vector<std::uint16_t> more_ports;
  int clients = 1000;              // well-behaved clients
  int posts = 100;                 // posts each
  int pipelined_every = 2;         // every n-th client sends all its calls at once
  int misbehaving = 50;            // misbehaving clients at any time
  std::size_t max_history = 1000;  // the server's history limit
  int threads = 2;                 // running the clients' event loop
};

struct LoadResult {
  std::uint64_t calls = 0;     // replies received by well-behaved clients
  std::uint64_t accepted = 0;  // posts accepted
  std::uint64_t misbehaving_connections = 0;
  double seconds = 0;                 // from the first connection to the last reply
  std::vector<std::string> failures;  // empty when everything checked out
};

LoadResult RunLoad(const LoadOptions& options);

}  // namespace servertest

#endif  // TALKERY_TESTS_SERVER_LOAD_CLIENT_H_
