#include "server/options.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

namespace server {
namespace {

base::Result<std::uint64_t> ParseNumber(std::string_view option, std::string_view text,
                                        std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return base::Error::Failure(std::string(option) + ": expected a whole number from " +
                                std::to_string(low) + " to " + std::to_string(high) + ", got \"" +
                                std::string(text) + "\"");
  }
  return value;
}

}  // namespace

std::string UsageText() {
  const Limits defaults;
  return "Usage: talkery-server [options]\n"
         "\n"
         "Serves the chat service \"ChatServer\" (ChatServer.GetHistory, ChatServer.SendMessage)\n"
         "to talkery clients. Logs connections and errors to standard error, never message\n"
         "contents. SIGINT or SIGTERM stops it cleanly.\n"
         "\n"
         "Options:\n"
         "  --host HOST           listen on every address of HOST (default: localhost)\n"
         "  --port PORT           TCP port, 0 for any free one (default: 8080)\n"
         "  --history FILE        keep the history in FILE across restarts (default: none,\n"
         "                        the history ends with the process)\n"
         "  --max-history N       messages kept; the oldest is dropped first (default: " +
         std::to_string(defaults.max_history) +
         ")\n"
         "  --max-connections N   connections served at once; more are closed at once\n"
         "                        (default: " +
         std::to_string(defaults.max_connections) +
         ")\n"
         "  --idle-timeout SECS   time a client has to send a whole call or take a whole\n"
         "                        reply, else its connection is closed (default: " +
         std::to_string(defaults.idle_timeout.count() / 1000) +
         ")\n"
         "  --help                print this text and exit\n"
         "\n"
         "Fixed limits: a post is refused (Success false) when its Sender or Content is empty\n"
         "after trimming white space, or when the Content exceeds " +
         std::to_string(defaults.max_content) + " bytes or the Sender " +
         std::to_string(defaults.max_sender) +
         " bytes.\n"
         "A single incoming message over " +
         std::to_string(defaults.max_message) +
         " bytes ends its connection, as does any call\n"
         "that cannot be read. On a stop, replies still being written get " +
         std::to_string(defaults.stop_grace.count() / 1000) + " seconds.\n";
}

base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      line.help = true;
      continue;
    }
    std::string name(argument);
    std::string value;
    bool has_value = false;
    if (const auto equals = argument.find('=');
        argument.starts_with("--") && equals != argument.npos) {
      name = std::string(argument.substr(0, equals));
      value = std::string(argument.substr(equals + 1));
      has_value = true;
    }
    const bool known = name == "--host" || name == "--port" || name == "--history" ||
                       name == "--max-history" || name == "--max-connections" ||
                       name == "--idle-timeout";
    if (!known) return base::Error::Failure("unknown option \"" + name + "\" (see --help)");
    if (!has_value) {
      if (i + 1 >= arguments.size()) return base::Error::Failure(name + ": missing value");
      value = arguments[++i];
    }
    if (name == "--host") {
      if (value.empty()) return base::Error::Failure("--host: empty host");
      line.config.host = value;
    } else if (name == "--history") {
      if (value.empty()) return base::Error::Failure("--history: empty file name");
      line.config.history_path = value;
    } else {
      constexpr std::uint64_t kMaxCount = 1'000'000;
      const bool is_port = name == "--port";
      const bool is_timeout = name == "--idle-timeout";
      base::Result<std::uint64_t> number = ParseNumber(
          name, value, is_port ? 0 : 1, is_port ? 65535 : (is_timeout ? 24 * 3600 : kMaxCount));
      if (!number.ok()) return number.error();
      if (is_port) {
        line.config.port = static_cast<std::uint16_t>(*number);
      } else if (is_timeout) {
        line.config.limits.idle_timeout = std::chrono::seconds(*number);
      } else if (name == "--max-history") {
        line.config.limits.max_history = *number;
      } else {
        line.config.limits.max_connections = *number;
      }
    }
  }
  return line;
}

}  // namespace server
