/*
 * Reads the command line into a CommandLine and produces the help text. ParseCommandLine goes
 * through the arguments from left to right, splits each into a name and a value, and stores the
 * value in the configuration: numeric options through a table of ranges and setters, the others by
 * a branch each. The first bad argument ends the parse with an error that names it. Rules that
 * involve two options are checked after the loop, because options may come in any order.
 */
#include "server/options.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

namespace server {
namespace {

// Reads text as a decimal number between low and high, both included. from_chars takes neither a
// sign nor leading white space for an unsigned value and reports overflow as an error; comparing
// end with the end of the text refuses trailing characters, so "80x" fails although 80 was read.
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

// The limits in the text are read from a default Limits, so a changed default shows up here by
// itself. The defaults given for the host, the port and the store key are plain text and have to
// be kept in step by hand.
std::string UsageText() {
  const Limits defaults;
  // Whole seconds, with any fraction cut off: 30000 ms gives "30", and 1500 ms would give "1".
  const auto seconds = [](std::chrono::milliseconds d) { return std::to_string(d.count() / 1000); };
  // Whole MiB, rounded down: a budget of 256 << 20 bytes gives "256".
  const auto mib = [](std::size_t bytes) { return std::to_string(bytes >> 20); };
  return "Usage: talkery-server [options]\n"
         "\n"
         "Serves the chat service \"ChatServer\" (ChatServer.GetHistory, ChatServer.SendMessage)\n"
         "to talkery clients. Logs connections and errors to standard error, never message\n"
         "contents. SIGINT or SIGTERM stops it cleanly.\n"
         "\n"
         "Options:\n"
         "  --host HOST           listen on every address of HOST (default: localhost)\n"
         "  --port PORT           TCP port, 0 for any free one (default: 8080)\n"
         "  --history FILE        keep the history in FILE across restarts, locked against a\n"
         "                        second server (default: none, the history ends with the "
         "process)\n"
         "  --store ADDRESS       share the history with the servers of other machines in a Redis\n"
         "                        stream: redis://HOST:PORT or unix:///PATH (not with --history;\n"
         "                        see docs/several-machines.md)\n"
         "  --store-key KEY       the stream's key (default: talkery:history)\n"
         "  --store-password-file FILE\n"
         "                        the store's password, the first line of FILE (never given on\n"
         "                        the command line)\n"
         "  --max-history N       messages kept; the oldest is dropped first (default: " +
         std::to_string(defaults.max_history) +
         ")\n"
         "  --max-connections N   connections open at once; at the limit the one idle longest is\n"
         "                        closed for a newcomer, who is refused only when every one is\n"
         "                        busy with a call (default: " +
         std::to_string(defaults.max_connections) +
         ")\n"
         "  --idle-timeout SECS   time a connection may stay without starting a call, 0 for\n"
         "                        no limit (default: " +
         seconds(defaults.idle_timeout) +
         "; dead peers are found by TCP keep-alive)\n"
         "  --call-timeout SECS   time a started call has to arrive whole, and a reply to be\n"
         "                        taken whole, else the connection is closed (default: " +
         seconds(defaults.call_timeout) +
         ")\n"
         "  --reply-budget MIB    replies held for slow readers at once, server-wide; a reply\n"
         "                        shared by many connections counts once (default: " +
         mib(defaults.reply_budget) +
         ")\n"
         "  --input-budget MIB    large incoming messages held at once, server-wide\n"
         "                        (default: " +
         mib(defaults.input_budget) +
         ")\n"
         "  --threads N           worker threads serving connections (default: " +
         std::to_string(defaults.worker_threads) +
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
         seconds(defaults.stop_grace) + " seconds.\n";
}

base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments) {
  // One numeric option. Both bounds are inclusive and in the unit the user types; set converts the
  // checked number to the unit Limits keeps, so it needs no check of its own.
  struct Numeric {
    const char* name;
    std::uint64_t low;
    std::uint64_t high;
    std::function<void(Limits&, std::uint64_t)> set;
  };
  constexpr std::uint64_t kMaxCount = 1'000'000;
  constexpr std::uint64_t kDay = 24 * 3600;
  // A new numeric option needs a row here and a line in UsageText; the lookup and the last branch
  // below then handle it. The idle time-out may be 0, which means no limit, while the call
  // time-out starts at 1. The budgets are typed in MiB and shifted to bytes: 256 becomes
  // 268435456, and the largest, 1 << 20, becomes 2^40, which needs a 64-bit size_t.
  const std::vector<Numeric> numeric = {
      {"--max-history", 1, kMaxCount, [](Limits& l, std::uint64_t v) { l.max_history = v; }},
      {"--max-connections", 1, kMaxCount,
       [](Limits& l, std::uint64_t v) { l.max_connections = v; }},
      {"--idle-timeout", 0, kDay,
       [](Limits& l, std::uint64_t v) { l.idle_timeout = std::chrono::seconds(v); }},
      {"--call-timeout", 1, kDay,
       [](Limits& l, std::uint64_t v) { l.call_timeout = std::chrono::seconds(v); }},
      {"--reply-budget", 1, 1 << 20,
       [](Limits& l, std::uint64_t v) { l.reply_budget = static_cast<std::size_t>(v) << 20; }},
      {"--input-budget", 1, 1 << 20,
       [](Limits& l, std::uint64_t v) { l.input_budget = static_cast<std::size_t>(v) << 20; }},
      {"--threads", 1, 64,
       [](Limits& l, std::uint64_t v) { l.worker_threads = static_cast<unsigned>(v); }},
  };
  CommandLine line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      // Parsing goes on after --help, so a bad argument elsewhere on the line still gives an error
      // instead of the help text.
      line.help = true;
      continue;
    }
    std::string name(argument);
    std::string value;
    bool has_value = false;
    // Splits at the first equals sign, so "--history=a=b" gives the value "a=b". With "--port="
    // the value is empty but has_value is true: the next argument is not taken in its place, and
    // the empty value is refused further down.
    if (const auto equals = argument.find('=');
        argument.starts_with("--") && equals != argument.npos) {
      name = std::string(argument.substr(0, equals));
      value = std::string(argument.substr(equals + 1));
      has_value = true;
    }
    // For an option outside the table this is numeric.end(), which must not be dereferenced.
    const auto number = std::find_if(numeric.begin(), numeric.end(),
                                     [&](const Numeric& n) { return name == n.name; });
    const bool known = name == "--host" || name == "--port" || name == "--history" ||
                       name == "--store" || name == "--store-key" ||
                       name == "--store-password-file" || number != numeric.end();
    // Checked before a value is looked for, so an unknown option at the end of the line is
    // reported as unknown and not as lacking a value. Stray words that are not options end here
    // too.
    if (!known) return base::Error::Failure("unknown option \"" + name + "\" (see --help)");
    if (!has_value) {
      if (i + 1 >= arguments.size()) return base::Error::Failure(name + ": missing value");
      // Moving i on keeps the loop from reading the value as an option. The argument is taken as
      // it stands, even when it begins with dashes.
      value = arguments[++i];
    }
    if (name == "--host") {
      if (value.empty()) return base::Error::Failure("--host: empty host");
      // An option given twice overwrites its earlier value, so the last one counts.
      line.config.host = value;
    } else if (name == "--history") {
      if (value.empty()) return base::Error::Failure("--history: empty file name");
      line.config.history_path = value;
    } else if (name == "--store") {
      base::Result<StoreAddress> address = ParseStoreAddress(value);
      if (!address.ok()) return address.error();
      line.config.store = std::move(address).value();
    } else if (name == "--store-key") {
      if (value.empty()) return base::Error::Failure("--store-key: empty key");
      line.config.store_key = value;
    } else if (name == "--store-password-file") {
      if (value.empty()) return base::Error::Failure("--store-password-file: empty file name");
      line.config.store_password_file = value;
    } else if (name == "--port") {
      base::Result<std::uint64_t> port = ParseNumber(name, value, 0, 65535);
      if (!port.ok()) return port.error();
      // The cast loses nothing, since ParseNumber has already refused numbers above 65535.
      line.config.port = static_cast<std::uint16_t>(*port);
    } else {
      // Every known name without a branch above comes from the table, so number points at a row
      // here. A name added to known needs its own branch, or this line would dereference the end
      // of the table.
      base::Result<std::uint64_t> parsed = ParseNumber(name, value, number->low, number->high);
      if (!parsed.ok()) return parsed.error();
      number->set(line.config.limits, *parsed);
    }
  }
  if (line.config.store && !line.config.history_path.empty()) {
    return base::Error::Failure(
        "--history and --store exclude each other: with --store the history is the store's "
        "stream, shared by every server that uses it; without, it is this server's own file");
  }
  if (!line.config.store && !line.config.store_password_file.empty()) {
    return base::Error::Failure("--store-password-file: only with --store");
  }
  return line;
}

}  // namespace server
