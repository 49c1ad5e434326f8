// The server's side of a connection: a stream of calls as any client could send them, arriving in
// pieces as a socket hands them out, cut into whole messages by the connection's input buffer and
// read by the server's own call dispatcher within the limits the chat server sets. Any crash,
// hang, sanitizer report or runaway allocation is a finding, and so is an error text that echoes
// more of a client's text than the server allows.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "server/call_dispatcher.h"
#include "server/input_buffer.h"
#include "server/limits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const server::Limits limits;
  const wire::DecoderLimits decoder_limits = server::CallDecoderLimits(limits);
  server::InputBuffer in(limits.max_message);
  server::CallDispatcher dispatcher(in, decoder_limits, limits);
  constexpr std::size_t kPiece = 777;
  for (std::size_t at = 0; at < size; at += kPiece) {
    if (!in.Append({data + at, std::min(kPiece, size - at)}).ok()) return 0;
    if (in.definitions() > decoder_limits.max_definitions) return 0;
    while (in.values() > 0) {
      base::Result<std::optional<server::Call>> read = dispatcher.Read();
      in.TookValue();
      if (!read.ok()) return 0;
      if (read->has_value() &&
          (*read)->reply.Error.size() > server::kMaxEchoedText + sizeof("unknown method \"...\"")) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
