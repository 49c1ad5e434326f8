// The server's side of a connection: a stream of calls as any client could send them, each a
// Request header and then an argument body, read with tight limits like those the chat server
// sets. The body goes into the argument record of the method the header names, and is dropped
// for any other method. Any crash, hang, sanitizer report or runaway allocation is a finding.
#include <cstddef>
#include <cstdint>

#include "chat/records.h"
#include "fuzz/fuzz_source.h"
#include "remote/call_headers.h"
#include "wire/decoder_limits.h"
#include "wire/stream_decoder.h"

namespace {

// What a chat client legitimately sends: records nested three deep, a handful of types, and
// messages of at most 1 MiB.
wire::DecoderLimits ServerLimits() {
  wire::DecoderLimits limits;
  limits.max_message_bytes = 1 << 20;
  limits.max_nesting = 8;
  limits.max_definitions = 16;
  limits.max_definition_bytes = 4096;
  limits.max_record_fields = 16;
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzSource source(data, size);
  wire::StreamDecoder decoder(source, ServerLimits());
  for (int i = 0; i < 64; ++i) {
    remote::Request header;
    if (fuzz::Ends(decoder.Decode(header))) break;
    base::Error err;
    if (header.ServiceMethod == "ChatServer.SendMessage") {
      chat::SendMessageArgs args;
      err = decoder.Decode(args);
    } else if (header.ServiceMethod == "ChatServer.GetHistory") {
      chat::GetHistoryArgs args;
      err = decoder.Decode(args);
    } else {
      err = decoder.Skip();
    }
    if (fuzz::Ends(err)) break;
  }
  return 0;
}
