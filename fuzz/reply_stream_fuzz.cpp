// The client's side of a connection: a stream of replies as a server would send them, each a
// Response header and then a body, read the way the client reads them. The first byte chooses,
// per reply, whether the body goes into the GetHistoryReply, the SendMessageReply, or is dropped
// (as for a reply to no call of ours or one carrying an error). Any crash, hang, sanitizer report
// or runaway allocation is a finding.
#include <cstddef>
#include <cstdint>

#include "chat/records.h"
#include "remote/call_headers.h"
#include "wire/span_source.h"
#include "wire/stream_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  // Short reads, as from a socket.
  wire::SpanSource source({data + 1, size - 1}, {.max_read = 777, .lends = false});
  wire::StreamDecoder decoder(source);  // the client keeps the encoding's own limits
  for (int i = 0; i < 64; ++i) {
    remote::Response header;
    if (!decoder.Decode(header).ok()) break;  // every error ends the stream, as for a connection
    base::Error err;
    switch ((mode >> (2 * (i % 4))) & 3) {
      case 0: {
        chat::GetHistoryReply reply;
        err = decoder.Decode(reply);
        break;
      }
      case 1: {
        chat::SendMessageReply reply;
        err = decoder.Decode(reply);
        break;
      }
      default:
        err = decoder.Skip();
        break;
    }
    if (!err.ok()) break;
  }
  return 0;
}
