// StreamCallCodec: the CallCodec over one connection, in the wire encoding.
//
// A call goes out as the Request header value followed by the argument value, each preceded on
// its first use on this connection by its type definitions; a reply comes in as a Response header
// value followed by the reply value. Nothing else travels: no stream header, no call marker.
// Writes collect in a 4096-byte buffer that one flush per call hands to the connection, so a call
// normally leaves in one connection write. A failed connection write is recorded in that buffer
// and every later WriteRequest fails with the same error without writing. Errors of the encoding
// and of the connection pass through unchanged.
#ifndef TALKERY_REMOTE_STREAM_CALL_CODEC_H_
#define TALKERY_REMOTE_STREAM_CALL_CODEC_H_

#include <memory>

#include "base/error.h"
#include "remote/buffered_writer.h"
#include "remote/call_codec.h"
#include "remote/call_headers.h"
#include "remote/connection.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"
#include "wire/value.h"

namespace remote {

class StreamCallCodec final : public CallCodec {
 public:
  // Owns `conn`. Reads and writes nothing yet. `registry` numbers the types this connection
  // announces; it is borrowed and must outlive the codec.
  explicit StreamCallCodec(std::unique_ptr<Connection> conn,
                           wire::TypeRegistry& registry = wire::TypeRegistry::Global());
  ~StreamCallCodec() override;

  base::Error WriteRequest(const remote::Request& header, wire::ConstValueRef args) override;
  base::Error ReadResponseHeader(remote::Response& header) override;
  base::Error ReadResponseBody(wire::ValueRef reply) override;
  // Closes the connection; bytes still held in the write buffer are dropped.
  base::Error Close() override;

 private:
  std::unique_ptr<Connection> conn;
  BufferedWriter encBuf;    // over conn; everything enc writes collects here until a flush
  wire::StreamDecoder dec;  // reads conn through its own buffer
  wire::StreamEncoder enc;  // writes into encBuf
};

}  // namespace remote

#endif  // TALKERY_REMOTE_STREAM_CALL_CODEC_H_
