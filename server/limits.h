// The bounds the chat server keeps on every resource a client can make it spend.
#ifndef TALKERY_SERVER_LIMITS_H_
#define TALKERY_SERVER_LIMITS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace server {

struct Limits {
  // Messages kept in the history; when a post would exceed it, the oldest message is dropped.
  std::size_t max_history = 1000;
  // Bytes of a post's Content and Sender after trimming white space at both ends; a longer post
  // is refused.
  std::size_t max_content = 65535;
  std::size_t max_sender = 256;
  // Connections served at once; one more is accepted and closed at once.
  std::size_t max_connections = 64;
  // How long a connection may take to deliver a whole call, and to take a whole reply; a
  // connection that takes longer is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
  // Largest count of a single incoming message; a larger count ends the connection before any
  // memory is reserved for it. Also bounds one record of the history file.
  std::uint64_t max_message = 1 << 20;
  // After a stop is requested, how long replies still being written may take.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
};

}  // namespace server

#endif  // TALKERY_SERVER_LIMITS_H_
