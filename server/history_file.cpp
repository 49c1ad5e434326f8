#include "server/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/system_message.h"
#include "server/framed_source.h"
#include "wire/byte_io.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"

namespace server {
namespace {

base::Error SystemFailure(const std::string& what, int error_number) {
  return base::Error::Failure(what + ": " + base::SystemMessage(error_number));
}

// Reads a file through its descriptor; remembers whether the system reported a failure.
class FileSource final : public wire::ByteSource {
 public:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  wire::IoResult Read(std::span<std::uint8_t> bytes) override {
    for (;;) {
      const ssize_t n = ::read(fd_, bytes.data(), bytes.size());
      if (n > 0) return {static_cast<std::size_t>(n), {}};
      if (n == 0) return {0, base::EndOfStream()};
      if (errno == EINTR) continue;
      failed_ = true;
      return {0, SystemFailure("read " + path_, errno)};
    }
  }
  bool failed() const { return failed_; }

 private:
  const int fd_;
  const std::string path_;
  bool failed_ = false;
};

// Appends to a file opened with O_APPEND and counts the bytes that went in.
class FileSink final : public wire::ByteSink {
 public:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written_ += done;
        return {done, SystemFailure("write " + path_, n < 0 ? errno : EIO)};
      }
      done += static_cast<std::size_t>(n);
    }
    written_ += done;
    return {done, {}};
  }
  std::uint64_t written() const { return written_; }
  void set_written(std::uint64_t written) { written_ = written; }

 private:
  const int fd_;
  const std::string path_;
  std::uint64_t written_ = 0;
};

}  // namespace

class HistoryFile::Impl {
 public:
  Impl(std::string path, int fd)
      : path(std::move(path)), fd(fd), sink(std::make_unique<FileSink>(fd, this->path)) {
    encoder = std::make_unique<wire::StreamEncoder>(*sink, registry);
  }
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  const std::string path;
  // The file's own type numbers, independent of the order in which the rest of the process
  // happens to use its types.
  wire::TypeRegistry registry;
  int fd;
  std::unique_ptr<FileSink> sink;
  std::unique_ptr<wire::StreamEncoder> encoder;
  std::size_t records = 0;
  bool broken = false;
};

namespace {

struct LoadOutcome {
  std::uint64_t good_end = 0;  // end of the last message read whole
  std::uint64_t file_size = 0;
  std::size_t read = 0;  // messages read
  base::Error stop;      // why reading ended before the end of the file, if it did
};

base::Result<LoadOutcome> Load(const std::string& path, std::size_t keep, std::uint64_t max_record,
                               std::deque<chat::Message>& messages) {
  LoadOutcome outcome;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return outcome;
    return SystemFailure("open " + path, errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error_number = errno;
    ::close(fd);
    return SystemFailure("stat " + path, error_number);
  }
  outcome.file_size = static_cast<std::uint64_t>(info.st_size);
  FileSource file(fd, path);
  FramedSource framed(file, max_record);
  wire::TypeRegistry registry;
  wire::StreamDecoder decoder(framed, registry);
  for (;;) {
    chat::Message message;
    base::Error error = decoder.Decode(message);
    if (!error.ok()) {
      // A clean end lands exactly on the last message; anything else that was read is unusable
      // (an empty message also reads as a clean end, but leaves bytes behind).
      if (!error.Is(base::Error::Code::kEndOfStream) || framed.offset() != outcome.good_end) {
        outcome.stop = std::move(error);
      }
      break;
    }
    outcome.good_end = framed.offset();
    ++outcome.read;
    messages.push_back(std::move(message));
    if (messages.size() > keep) messages.pop_front();
  }
  ::close(fd);
  if (file.failed()) {
    // The system could not read the file: that is no torn record, and nothing is dropped.
    if (outcome.stop.ok()) return base::Error::Failure("read " + path + " failed");
    return outcome.stop;
  }
  if (outcome.stop.ok() && outcome.good_end != outcome.file_size) {
    outcome.stop = base::Error::Failure("the file changed while it was read");
  }
  return outcome;
}

}  // namespace

HistoryFile::HistoryFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HistoryFile::~HistoryFile() = default;

base::Result<std::unique_ptr<HistoryFile>> HistoryFile::Open(const std::string& path,
                                                             std::size_t keep,
                                                             std::uint64_t max_record, Logger& log,
                                                             std::deque<chat::Message>& messages) {
  messages.clear();
  base::Result<LoadOutcome> loaded = Load(path, keep, max_record, messages);
  if (!loaded.ok()) return loaded.error().WithPrefix("history file: ");
  const LoadOutcome& outcome = *loaded;
  if (!outcome.stop.ok()) {
    const std::uint64_t unreadable = outcome.file_size - outcome.good_end;
    // The longest record: its count (at most 9 bytes) and a payload within the limit.
    if (unreadable > max_record + 9) {
      messages.clear();
      return base::Error::Failure(
          "history file " + path + ": cannot read past byte " + std::to_string(outcome.good_end) +
          " of " + std::to_string(outcome.file_size) + " (" + outcome.stop.text() +
          "); that is more than one torn record, so the file is left as it is");
    }
    log.Log("history file " + path + ": dropped a torn last record (" + std::to_string(unreadable) +
            " bytes at byte " + std::to_string(outcome.good_end) + ": " + outcome.stop.text() +
            ")");
  }
  log.Log("history file " + path + ": " + std::to_string(outcome.read) + " messages read, " +
          std::to_string(messages.size()) + " kept");
  std::unique_ptr<HistoryFile> file(new HistoryFile(std::make_unique<Impl>(path, -1)));
  if (base::Error e = file->Rewrite(messages); !e.ok()) {
    messages.clear();
    return e.WithPrefix("history file: ");
  }
  return file;
}

base::Error HistoryFile::Rewrite(const std::deque<chat::Message>& messages) {
  const std::string temporary = impl_->path + ".tmp";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return SystemFailure("open " + temporary, errno);
  auto sink = std::make_unique<FileSink>(fd, impl_->path);
  auto encoder = std::make_unique<wire::StreamEncoder>(*sink, impl_->registry);
  base::Error error;
  for (const chat::Message& message : messages) {
    error = encoder->Encode(message);
    if (!error.ok()) break;
  }
  if (error.ok() && ::fsync(fd) != 0) error = SystemFailure("fsync " + temporary, errno);
  if (error.ok() && ::rename(temporary.c_str(), impl_->path.c_str()) != 0) {
    error = SystemFailure("rename " + temporary, errno);
  }
  if (!error.ok()) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  }
  if (impl_->fd >= 0) ::close(impl_->fd);
  impl_->fd = fd;
  impl_->encoder = std::move(encoder);  // the old encoder goes before the sink it writes to
  impl_->sink = std::move(sink);
  impl_->records = messages.size();
  impl_->broken = false;
  return {};
}

base::Error HistoryFile::Append(const chat::Message& message) {
  if (impl_->broken) {
    return base::Error::Failure("history file " + impl_->path +
                                " is unusable after an earlier failure");
  }
  const std::uint64_t before = impl_->sink->written();
  base::Error error = impl_->encoder->Encode(message);
  if (error.ok()) {
    ++impl_->records;
    return {};
  }
  // Cut off whatever part of the record went in, so the file stays one sound stream.
  if (::ftruncate(impl_->fd, static_cast<off_t>(before)) != 0) {
    impl_->broken = true;
    return error;
  }
  impl_->sink->set_written(before);
  if (impl_->records == 0) {
    // The definition may have gone out with the lost record: announce it again next time.
    impl_->encoder = std::make_unique<wire::StreamEncoder>(*impl_->sink, impl_->registry);
  }
  return error;
}

std::size_t HistoryFile::records() const {
  return impl_->records;
}

}  // namespace server
