// talkery-dump: prints a stream of the wire encoding (a captured connection, a history file)
// without knowing its types.
//
//   talkery-dump [--json] [FILE]
//
// Reads FILE, or standard input when FILE is missing or "-". Exit status: 0 when the whole input
// was read, 1 when it is damaged (what could be read is printed, then the error and its offset),
// 2 on a usage error or a file that cannot be opened.
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "base/system_message.h"
#include "tools/dump/dump.h"

namespace {

constexpr std::string_view kUsage =
    "usage: talkery-dump [--json] [FILE]\n"
    "Prints every message of a stream of the talkery wire encoding read from FILE (standard\n"
    "input when FILE is missing or -): definitions with their type numbers, kinds, names and\n"
    "fields, and values with their types' names and field names, each after its byte offset.\n"
    "  --json  one JSON object per message instead\n"
    "Exit status: 0 when the whole input was read, 1 when it is damaged, 2 on a usage error.\n";

class FileSource final : public wire::ByteSource {
 public:
  explicit FileSource(std::FILE* file) : file_(file) {}
  wire::IoResult Read(std::span<std::uint8_t> bytes) override {
    const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), file_);
    if (n > 0) return {n, {}};
    if (std::ferror(file_)) {
      return {0, base::Error::Failure("read: " + base::SystemMessage(errno))};
    }
    return {0, base::EndOfStream()};
  }

 private:
  std::FILE* file_;
};

class StdoutOutput final : public dump::Output {
 public:
  void Write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
};

}  // namespace

int main(int argc, char** argv) {
  dump::Options options;
  std::string path = "-";
  bool have_path = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if ((arg.size() > 1 && arg.front() == '-') || have_path) {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
      return 2;
    } else {
      path = arg;
      have_path = true;
    }
  }
  std::FILE* file = stdin;
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);  // the bytes as they are, no line-end translation
#endif
  if (path != "-") {
    file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      std::fprintf(stderr, "talkery-dump: %s: %s\n", path.c_str(),
                   base::SystemMessage(errno).c_str());
      return 2;
    }
  }
  FileSource source(file);
  StdoutOutput out;
  const dump::Outcome outcome = dump::Dump(source, out, options);
  std::fflush(stdout);
  if (file != stdin) std::fclose(file);
  if (!outcome.error.ok()) {
    std::fprintf(stderr, "talkery-dump: %s: damaged at byte %llu: %s\n",
                 path == "-" ? "standard input" : path.c_str(),
                 static_cast<unsigned long long>(outcome.error_offset),
                 outcome.error.text().c_str());
    return 1;
  }
  return 0;
}
