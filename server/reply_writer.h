// ReplyWriter: the replies of one connection, gathered for one write.
//
// Each reply is a Response header, then a body: either a record this connection encodes itself
// (an error, a refused post), or a history reply (ReplyHold) made of the history's shared bytes.
// The connection's own bytes go into one buffer, a history reply's head and end with them; the
// messages' bytes are not copied: Pieces() lists the buffer's stretches and the history's shared
// chunks in order, for a gather write. Before a history reply, the definitions this stream still
// needs for its type are written, so the shared bytes read the same on every stream. Clear()
// after the write gives back the holds and any buffer that grew past what an idle connection
// keeps.
#ifndef TALKERY_SERVER_REPLY_WRITER_H_
#define TALKERY_SERVER_REPLY_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "remote/call_headers.h"
#include "server/chat_history.h"
#include "wire/byte_io.h"
#include "wire/stream_encoder.h"
#include "wire/value.h"

namespace server {

class ReplyWriter {
 public:
  // Bytes of buffers a writer keeps between writes; larger ones are given back by Clear().
  static constexpr std::size_t kRetained = 8 * 1024;

  ReplyWriter();
  ~ReplyWriter();
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Adds a reply with a body of this connection's own. Fails only when the encoder does: the
  // stream can then not go on.
  base::Error AddLocal(const remote::Response& header, wire::ConstValueRef body);
  // Adds the reply of `hold`'s kind carrying its version, kept until Clear(). Fails when the
  // encoder does or the reply is too large to encode.
  base::Error AddShared(const remote::Response& header, ReplyHold hold);

  bool empty() const { return parts_.empty() && out_.size() == mark_; }
  // Bytes of history replies added since the last Clear().
  std::size_t shared_bytes() const { return shared_bytes_; }
  // The replies added, in order, as the stretches to write. Valid until the next Add or Clear.
  const std::vector<std::span<const std::uint8_t>>& Pieces();
  // After the write: forgets the replies, drops the holds, gives back grown buffers.
  void Clear();
  // Bytes of buffers the writer holds (its own and its encoder's), for the accounting of an idle
  // connection.
  std::size_t retained() const;

 private:
  class Sink;
  struct Part {
    const HistoryVersion* shared;  // when set, its messages' bytes; otherwise out_[begin, end)
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  void CloseLocalStretch();
  wire::StreamEncoder& Encoder();

  std::vector<std::uint8_t> out_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<wire::StreamEncoder> encoder_;  // made with the first reply
  std::vector<Part> parts_;
  std::vector<ReplyHold> holds_;
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::size_t mark_ = 0;  // end of out_ already in parts_
  std::size_t shared_bytes_ = 0;
};

}  // namespace server

#endif  // TALKERY_SERVER_REPLY_WRITER_H_
