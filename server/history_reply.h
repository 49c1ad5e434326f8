// The bytes of the replies that carry a whole history, put together from pieces.
//
// A history reply's value message is a head, the bytes of its messages one after another, and the
// end marker of the reply record (kReplyEnd). Each message's bytes are those of a Message record
// as an element of a list: its fields and its own end marker, the same wherever it appears, so
// they are made once, when it is posted (MessageEncoder), and every reply that carries the message
// uses them as they are. The head is the message's count, the reply's type number, the fields
// before the list and the list's count: a few bytes that depend only on the number of messages and
// their bytes in all. The type numbers are those of the process's type registry, the same on
// every stream once it has had the reply type's definitions.
#ifndef TALKERY_SERVER_HISTORY_REPLY_H_
#define TALKERY_SERVER_HISTORY_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "chat/records.h"

namespace wire {
class StreamEncoder;
}

namespace server {

// The two replies that carry a whole history.
enum class ReplyKind : std::uint8_t {
  kHistory,  // GetHistoryReply{History}
  kPosted,   // SendMessageReply{Success: true, History}
};

// The last byte of every history reply: the end marker of the reply record.
inline constexpr std::uint8_t kReplyEnd = 0x00;

// Appends the head of the reply of `kind` carrying `count` messages whose bytes take `bytes` in
// all. Fails when the message would be too large for the encoding (nothing is appended then).
base::Error AppendReplyHead(ReplyKind kind, std::size_t count, std::size_t bytes,
                            std::vector<std::uint8_t>& out);

// Makes the bytes of messages as list elements. Not safe for concurrent use.
class MessageEncoder {
 public:
  MessageEncoder();
  ~MessageEncoder();
  MessageEncoder(const MessageEncoder&) = delete;
  MessageEncoder& operator=(const MessageEncoder&) = delete;

  // The bytes of `message`, valid until the next call. Fails only when the encoder does.
  base::Error Encode(const chat::Message& message, std::vector<std::uint8_t>& out);

 private:
  class Sink;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<wire::StreamEncoder> encoder_;
};

}  // namespace server

#endif  // TALKERY_SERVER_HISTORY_REPLY_H_
