// What every connection of a server shares: the limits, the log, the history, the two budgets and
// the registry of open connections.
#ifndef TALKERY_SERVER_SERVER_SHARED_H_
#define TALKERY_SERVER_SERVER_SHARED_H_

#include <atomic>
#include <cstddef>

#include "server/byte_budget.h"
#include "server/chat_history.h"
#include "server/connection_registry.h"
#include "server/limits.h"
#include "server/logger.h"
#include "wire/decoder_limits.h"

namespace server {

struct ServerShared {
  ServerShared(const Limits& limits, std::size_t connection_limit, Logger& log,
               ChatHistory& history)
      : limits(limits),
        decoder_limits(CallDecoderLimits(limits)),
        log(log),
        history(history),
        replies(limits.reply_budget),
        input(limits.input_budget),
        registry(connection_limit) {}

  const Limits limits;
  const wire::DecoderLimits decoder_limits;
  Logger& log;
  ChatHistory& history;
  ByteBudget replies;
  ByteBudget input;
  ConnectionRegistry registry;
  LogLimiter refusals;  // posts refused, unknown methods, connections refused
  std::atomic<bool> stopping{false};
};

}  // namespace server

#endif  // TALKERY_SERVER_SERVER_SHARED_H_
