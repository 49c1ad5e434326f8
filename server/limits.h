// The bounds the chat server keeps on every resource a client can make it spend, in one place.
// Each is also an option of talkery-server where a deployment may want another value.
#ifndef TALKERY_SERVER_LIMITS_H_
#define TALKERY_SERVER_LIMITS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wire/decoder_limits.h"

namespace server {

struct Limits {
  // Messages kept in the history (--max-history); when a post would exceed it, the oldest message
  // is dropped. Stops the history, and every reply that carries it, from growing without end.
  std::size_t max_history = 1000;

  // Bytes of a post's Content and Sender after trimming white space at both ends; a longer post
  // is refused. Stops one post from taking a large share of the history.
  // The sender limit is the client's own longest line, like the content's: a name the client lets
  // a user choose is never refused here.
  std::size_t max_content = 65535;
  std::size_t max_sender = 65535;

  // Connections open at once (--max-connections). When a newcomer would exceed it, the connection
  // idle longest is closed to make room; only when every connection is busy with a call is the
  // newcomer refused. Stops a crowd of idle connections from locking everyone else out, and bounds
  // the memory and descriptors that connections take. Also capped by the descriptor limit.
  std::size_t max_connections = 4096;

  // How long a connection may stay without starting a call (--idle-timeout); zero, the default,
  // means for ever. A chat client idles for hours while its user reads, so no time-out is the
  // right default; connections that are opened and forgotten are handled by the connection limit
  // (the one idle longest makes room) and dead peers by TCP keep-alive below.
  std::chrono::milliseconds idle_timeout{0};

  // TCP keep-alive on every connection: the first probe after `keepalive_idle` without traffic,
  // then one every `keepalive_interval`; after `keepalive_probes` unanswered the system ends the
  // connection. Finds peers whose machine went away (power, network) without closing: about
  // 4 minutes after they fell silent, they stop holding a place and their buffers.
  std::chrono::seconds keepalive_idle{120};
  std::chrono::seconds keepalive_interval{30};
  int keepalive_probes = 4;

  // How long a started call may take to arrive whole, and a reply to be taken whole
  // (--call-timeout). Stops a client that sends half a call or never reads its reply from holding
  // buffers and its share of the reply budget.
  std::chrono::milliseconds call_timeout{std::chrono::seconds(30)};

  // Largest count of a single incoming message; a larger count ends the connection before any
  // memory is reserved for it. Also bounds one record of the history file.
  std::uint64_t max_message = 1 << 20;

  // Bytes of replies held for connections at once, server-wide (--reply-budget). The chunks of
  // the history that held replies carry count once, however many replies and versions share
  // them. Stops slow readers that pin versions of a large history long gone (whose chunks nothing
  // else keeps) from taking memory without end; a reply that does not fit waits (within the call
  // time-out) until others are taken. One reply larger than the whole budget is still sent when
  // nothing else is held.
  std::size_t reply_budget = std::size_t{256} << 20;

  // Bytes of incoming messages larger than the small per-connection buffer, held at once,
  // server-wide (--input-budget). Stops many connections that each send most of a message of the
  // largest size, then stall, from taking that much memory each; a connection that finds the
  // budget spent stops reading until some is given back (within the call time-out).
  std::size_t input_budget = std::size_t{64} << 20;

  // After a stop is requested, how long replies still being written may take.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};

  // With a history shared in Redis (--store): entries read from the store in one reply. With the
  // post limits above it bounds what one reply of the store can make the server keep: a page of
  // posts at their largest (about 17 MiB by default); a longer string, or more elements, is read
  // and dropped. Stops an entry of any size in the stream, or a store that answers with more than
  // it was asked for, from taking memory beyond that.
  std::size_t store_page = 128;

  // With a history shared in Redis: entries the stream keeps beyond max_history (it is trimmed to
  // about max_history + store_trim_slack). Each server reads back its own posts from the stream to
  // learn their place in the shared order; one whose follower fell behind (a loaded machine, a
  // flood of posts from the other servers) by more than what the stream keeps finds its posts
  // trimmed before it read them, and can then only refuse them. Costs Redis memory for this many
  // more posts.
  std::size_t store_trim_slack = 1024;

  // Threads serving the connections' event loop. Not a bound on clients: the pool is fixed.
  unsigned worker_threads = 2;
};

// What the server lets a connection's decoder spend: only what its clients legitimately send.
// A call is two records (the Request header and the method's argument) of scalar fields; the
// deepest nesting a client makes the decoder go through is that of the definitions it sends, whose
// records describe fields inside a list inside a record description inside a definition: four
// levels. A client uses three record types (Request, SendMessageArgs, GetHistoryArgs), each of at
// most two fields.
inline wire::DecoderLimits CallDecoderLimits(const Limits& limits) {
  wire::DecoderLimits decoder;
  decoder.max_message_bytes = limits.max_message;
  decoder.max_nesting = 4;
  decoder.max_definitions = 3;
  decoder.max_definition_bytes = 4096;
  decoder.max_record_fields = 16;
  return decoder;
}

}  // namespace server

#endif  // TALKERY_SERVER_LIMITS_H_
