// The command line of talkery-server.
#ifndef TALKERY_SERVER_OPTIONS_H_
#define TALKERY_SERVER_OPTIONS_H_

#include <string>
#include <vector>

#include "base/result.h"
#include "server/server.h"

namespace server {

struct CommandLine {
  ServerConfig config;
  bool help = false;  // --help: print UsageText() and exit
};

// Parses the arguments after the program name. Options take their value as the next argument or
// after "=": --port 8080, --port=8080.
base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& arguments);

// What --help prints: every option with its default and every limit the server keeps.
std::string UsageText();

}  // namespace server

#endif  // TALKERY_SERVER_OPTIONS_H_
