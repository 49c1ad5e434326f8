// The server's side of a connection: a stream of calls as any client could send them, each a
// Request header and then an argument body, read within the limits the chat server sets. The body
// goes into the argument record of the method the header names, and is dropped for any other
// method. Any crash, hang, sanitizer report or runaway allocation is a finding.
#include <cstddef>
#include <cstdint>

#include "chat/methods.h"
#include "chat/records.h"
#include "fuzz/fuzz_source.h"
#include "remote/call_headers.h"
#include "server/limits.h"
#include "wire/decoder_limits.h"
#include "wire/stream_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzSource source(data, size);
  wire::StreamDecoder decoder(source, server::CallDecoderLimits(server::Limits{}));
  for (int i = 0; i < 64; ++i) {
    remote::Request header;
    if (fuzz::Ends(decoder.Decode(header))) break;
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
    if (fuzz::Ends(err)) break;
  }
  return 0;
}
