/*
 * Dials first and starts the client, with its reader thread, only over an established connection,
 * which the codec then owns; a failed dial returns its error.
 */
#include <utility>

#include "remote/call_client.h"
#include "remote/stream_call_codec.h"
#include "remote/tcp_dial.h"

namespace remote {

base::Result<std::unique_ptr<CallClient>> CallClient::Connect(std::string_view network,
                                                              std::string_view address) {
  auto connection = DialTcp(network, address);
  if (!connection.ok()) return connection.error();
  return StartWithCodec(std::make_unique<StreamCallCodec>(std::move(connection).value()));
}

}  // namespace remote
