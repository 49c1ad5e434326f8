// The server's side of a connection: a stream of calls as any client could send them, each a
// Request header and then an argument body, read within the limits the chat server sets. The body
// goes into the argument record of the method the header names, and is dropped for any other
// method. Any crash, hang, sanitizer report or runaway allocation is a finding.
#include <cstddef>
#include <cstdint>

#include "chat/methods.h"
#include "chat/records.h"
#include "remote/call_headers.h"
#include "server/limits.h"
#include "wire/decoder_limits.h"
#include "wire/span_source.h"
#include "wire/stream_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Short reads, as from a socket.
  wire::SpanSource source({data, size}, {.max_read = 777, .lends = false});
  wire::StreamDecoder decoder(source, server::CallDecoderLimits(server::Limits{}));
  for (int i = 0; i < 64; ++i) {
    remote::Request header;
    if (!decoder.Decode(header).ok()) break;  // every error ends the stream, as for a connection
    base::Error err;
    if (header.ServiceMethod == chat::kSendMessage.name) {
      chat::SendMessageArgs args;
      err = decoder.Decode(args);
    } else if (header.ServiceMethod == chat::kGetHistory.name) {
      chat::GetHistoryArgs args;
      err = decoder.Decode(args);
    } else {
      err = decoder.Skip();
    }
    if (!err.ok()) break;
  }
  return 0;
}
