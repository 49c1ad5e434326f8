// ScriptedPeer: the server side of one client connection, driven step by step by a test.
//
// It listens on port 8080 of the loopback addresses (run it in a network namespace of its own),
// reads calls with a StreamDecoder and answers with a StreamEncoder, each with its own type
// registry, as a separate server program would. It can also write raw bytes and close at any
// moment, and it records every byte the client sent.
#ifndef TALKERY_TESTS_CLIENT_SCRIPTED_PEER_H_
#define TALKERY_TESTS_CLIENT_SCRIPTED_PEER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "chat/records.h"
#include "remote/call_headers.h"

namespace client_test {

// One call as the peer read it.
struct ReceivedCall {
  base::Error error;  // why the call could not be read; ok otherwise
  remote::Request header;
  chat::SendMessageArgs message;  // the argument of "ChatServer.SendMessage"
};

class ScriptedPeer {
 public:
  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Why listening failed; empty when the peer listens.
  const std::string& failure() const { return failure_; }

  // Waits for the client's connection; false when none came within the time.
  bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads the next call: its header and, for "ChatServer.SendMessage", its argument record (the
  // argument of any other method is read and discarded).
  ReceivedCall ReadCall();

  // Answers call `seq` with a reply record, or with an error text and an empty body.
  void ReplyHistory(std::uint64_t seq, const std::vector<chat::Message>& history);
  void ReplySend(std::uint64_t seq, bool success, const std::vector<chat::Message>& history);
  void ReplyError(std::uint64_t seq, const std::string& method, const std::string& text);

  void SendRaw(std::string_view bytes);
  // Closes the connection (the listening sockets stay open).
  void CloseConnection();

  // Reads until the client closes the connection or `timeout` passes; true on a clean close with
  // no further byte.
  bool WaitForClientClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Every byte the client sent so far.
  const std::string& received() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::string failure_;
};

}  // namespace client_test

#endif  // TALKERY_TESTS_CLIENT_SCRIPTED_PEER_H_
