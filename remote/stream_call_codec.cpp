/*
 * Encodes each call's header and argument into one buffer and flushes them together, and decodes
 * replies from the same connection. Both read methods share one decoder, so header and body must
 * be read in turn.
 */
#include "remote/stream_call_codec.h"

#include <utility>

namespace remote {

// Members are built in declaration order: `conn` must come first and be non-null, since `encBuf`
// and `dec` dereference it.
StreamCallCodec::StreamCallCodec(std::unique_ptr<Connection> connection,
                                 wire::TypeRegistry& registry)
    : conn(std::move(connection)), encBuf(*conn), dec(*conn, registry), enc(encBuf, registry) {}

StreamCallCodec::~StreamCallCodec() = default;

base::Error StreamCallCodec::WriteRequest(const remote::Request& header, wire::ConstValueRef args) {
  // No flush after a failed Encode: what it already buffered leaves with the next call's flush.
  if (base::Error error = enc.Encode(wire::ConstRef(header)); !error.ok()) return error;
  if (base::Error error = enc.Encode(args); !error.ok()) return error;
  return encBuf.Flush();
}

base::Error StreamCallCodec::ReadResponseHeader(remote::Response& header) {
  return dec.Decode(wire::Ref(header));
}

base::Error StreamCallCodec::ReadResponseBody(wire::ValueRef reply) {
  return dec.Decode(reply);
}

base::Error StreamCallCodec::Close() {
  return conn->Close();
}

}  // namespace remote
