// MessageReader: reads the count-prefixed messages of a stream from a ByteSource, one at a time.
//
// Every reader of messages frames them here: the stream decoder, talkery-dump, the server's input
// and its history file alike. A message the source holds whole in memory (Peek) is read where it
// lies; any other is copied, through a read buffer of 64 KiB made on first use, and a payload
// grows only as its bytes arrive (at most doubling), so a count that promises more than is sent
// costs no more than twice what was sent.
// A count above `max_message_bytes` is refused as soon as the count is there, before any byte of
// its payload is waited for.
//
// The reader knows where each message begins in the stream, and reports damage in one way, a
// MessageDamage: its kind, the offset where it begins, the name of the limit reached (if one was)
// and an error whose text names that limit. Bytes already in memory (a server's input, received in
// pieces) are framed by First, with the same rules and the same report.
#ifndef TALKERY_WIRE_MESSAGE_READER_H_
#define TALKERY_WIRE_MESSAGE_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "wire/byte_io.h"

namespace wire {

// Why the messages of a stream cannot be read on, and where.
struct MessageDamage {
  enum class Kind : std::uint8_t {
    kNone,
    kEnd,           // the bytes end before the first byte of a message (clean, where allowed)
    kEndInCount,    // the bytes end inside a message's count
    kEndInPayload,  // the bytes end before the end of the payload its whole count promised
    kBadCount,      // a count that is no unsigned integer of the encoding
    kTooLarge,      // a count over max_message_bytes, or over the encoding's own bound
    kSource,        // the source failed; `error` is its error
  };
  Kind kind = Kind::kNone;
  // Where the damage begins, in bytes from the start of the stream: the message's count for
  // kBadCount and kTooLarge, where the bytes ended for the ends.
  std::uint64_t offset = 0;
  // The count, for kEndInPayload and kTooLarge.
  std::uint64_t payload_bytes = 0;
  // kTooLarge: "max_message_bytes", or empty when the encoding's own bound refused the count.
  std::string_view limit;
  base::Error error;
};

// What the bytes at the start of a span hold: a whole message, the start of one, or damage.
struct FirstMessage {
  enum class Status : std::uint8_t { kWhole, kNeedMore, kDamaged };
  Status status = Status::kNeedMore;
  std::uint64_t bytes = 0;                // kWhole: the message's size with its count
  std::span<const std::uint8_t> payload;  // kWhole: within the span
  MessageDamage damage;                   // kDamaged
};

class MessageReader {
 public:
  // Frames the message at the start of `bytes`, which begin `offset` bytes into their stream:
  // kWhole when its count and payload are all there, kNeedMore when they are not yet (a count
  // over the limit is kDamaged as soon as its bytes are there, before any byte of its payload).
  static FirstMessage First(std::span<const std::uint8_t> bytes, std::uint64_t max_message_bytes,
                            std::uint64_t offset = 0);

  // `source` is borrowed and must outlive the reader.
  MessageReader(ByteSource& source, std::uint64_t max_message_bytes);
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Reads the next message. True: payload() is the message's payload, valid until the next call
  // on the reader or the source. False: damage() says why and where (error() and error_offset()
  // are its error and offset), and payload() is empty; at the clean end of the source, before the
  // first byte of a message, the kind is kEnd and the error base::EndOfStream() if
  // `end_allowed`, else base::UnexpectedEndOfStream().
  bool Next(bool end_allowed = true);

  std::span<const std::uint8_t> payload() const { return {payload_data_, payload_size_}; }
  // Where the message read last begins (its count), in bytes from the start of the source.
  std::uint64_t offset() const { return offset_; }
  // Where its payload begins.
  std::uint64_t payload_offset() const { return offset_ + prefix_bytes_; }
  // Its size with its count.
  std::uint64_t message_bytes() const { return prefix_bytes_ + payload_size_; }

  const MessageDamage& damage() const { return damage_; }
  const base::Error& error() const { return damage_.error; }
  std::uint64_t error_offset() const { return damage_.offset; }

 private:
  bool BorrowMessage();
  bool ReadPayload(std::size_t size);
  // Copies `n` bytes from the read buffer and then the source to `out`; `got` counts the bytes
  // copied, whether or not all arrived.
  bool ReadFromSource(std::uint8_t* out, std::size_t n, std::size_t& got);
  bool Fail(MessageDamage::Kind kind, base::Error error, std::uint64_t at);

  ByteSource& source_;
  const std::uint64_t max_message_bytes_;

  // Bytes read from the source ahead of the current message (made on the first read).
  std::unique_ptr<std::uint8_t[]> read_buffer_;
  std::size_t read_pos_ = 0;
  std::size_t read_end_ = 0;

  // Payloads that came neither lent nor whole in the read buffer.
  std::unique_ptr<std::uint8_t[]> payload_;
  std::size_t payload_capacity_ = 0;

  const std::uint8_t* payload_data_ = nullptr;
  std::size_t payload_size_ = 0;
  std::size_t prefix_bytes_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t next_offset_ = 0;  // where the next message begins

  MessageDamage damage_;
};

}  // namespace wire

#endif  // TALKERY_WIRE_MESSAGE_READER_H_
