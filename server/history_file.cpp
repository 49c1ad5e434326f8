#include "server/history_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "base/system_message.h"
#include "server/input_buffer.h"
#include "wire/byte_io.h"
#include "wire/decoder_limits.h"
#include "wire/integer_forms.h"
#include "wire/message_reader.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"

namespace server {
namespace {

base::Error SystemFailure(const std::string& what, int error_number) {
  return base::Error::Failure(what + ": " + base::SystemMessage(error_number));
}

// Appends to a file opened with O_APPEND and counts the bytes that went in. While it captures, the
// messages written to it are kept apart instead, one per Write, and the file is not touched.
class FileSink final : public wire::ByteSink {
 public:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  wire::IoResult Write(std::span<const std::uint8_t> bytes) override {
    if (capturing_) {
      captured_.emplace_back(bytes.begin(), bytes.end());
      return {bytes.size(), {}};
    }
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
  // Starts capturing, or stops and returns what was captured.
  void Capture() { capturing_ = true; }
  std::vector<std::vector<std::uint8_t>> EndCapture() {
    capturing_ = false;
    return std::exchange(captured_, {});
  }

 private:
  const int fd_;
  const std::string path_;
  std::uint64_t written_ = 0;
  bool capturing_ = false;
  std::vector<std::vector<std::uint8_t>> captured_;
};

// The messages of one record, whole, as the decoder's source.
class RecordBytes final : public wire::ByteSource {
 public:
  wire::IoResult Read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    if (n == 0) return {0, base::UnexpectedEndOfStream()};
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  void Clear() {
    bytes_.clear();
    pos_ = 0;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Reads exactly `n` bytes at `offset`.
base::Error ReadAt(int fd, const std::string& path, std::uint8_t* out, std::size_t n,
                   std::uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return SystemFailure("read " + path, errno);
    if (got == 0)
      return base::Error::Failure("read " + path + ": the file changed while it was read");
    out += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

struct LoadOutcome {
  enum class End { kClean, kTorn, kDamaged };
  End end = End::kClean;
  std::uint64_t good_end = 0;   // end of the last value read whole
  std::uint64_t stop = 0;       // where reading stopped: the start of the message that failed
  std::uint64_t damage_at = 0;  // for kDamaged: where the damage begins
  std::uint64_t file_size = 0;
  std::size_t read = 0;  // messages read
  base::Error why;       // for kTorn and kDamaged
  // The definition messages read, whole (count included), up to good_end.
  std::vector<std::vector<std::uint8_t>> definitions;
};

// Whether the bytes of `path` from `from` to `to` are all zero.
base::Result<bool> AllZero(int fd, const std::string& path, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint8_t> chunk(64 * 1024);
  while (from < to) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to - from));
    if (base::Error e = ReadAt(fd, path, chunk.data(), n, from); !e.ok()) return e;
    if (std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n),
                    [](std::uint8_t b) { return b != 0; })) {
      return false;
    }
    from += n;
  }
  return true;
}

// The bytes of the file up to `size` (its size when it was opened), read in order.
class FileSource final : public wire::ByteSource {
 public:
  FileSource(int fd, const std::string& path, std::uint64_t size)
      : fd_(fd), path_(path), size_(size) {}
  wire::IoResult Read(std::span<std::uint8_t> out) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset_));
    if (n == 0) return {0, base::EndOfStream()};
    if (base::Error e = ReadAt(fd_, path_, out.data(), n, offset_); !e.ok()) return {0, e};
    offset_ += n;
    return {n, {}};
  }

 private:
  const int fd_;
  const std::string& path_;
  const std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

base::Result<LoadOutcome> Load(int fd, const std::string& path, std::size_t keep,
                               std::uint64_t max_record, std::deque<chat::Message>& messages) {
  LoadOutcome outcome;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return SystemFailure("stat " + path, errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  outcome.file_size = size;
  FileSource file(fd, path, size);
  wire::MessageReader reader(file, max_record);
  wire::DecoderLimits limits;
  limits.max_message_bytes = max_record;
  wire::TypeRegistry registry;
  RecordBytes record;
  wire::StreamDecoder decoder(record, limits, registry);
  int definitions = 0;                                 // definition messages since the last value
  std::vector<std::vector<std::uint8_t>> unconfirmed;  // definitions not yet followed by a value
  for (;;) {
    const bool whole = reader.Next();
    // Where reading stops if it stops here: the start of this message (the end, once none is left).
    outcome.stop = reader.offset();
    if (!whole) {
      const wire::MessageDamage& damage = reader.damage();
      switch (damage.kind) {
        case wire::MessageDamage::Kind::kEnd:
          if (outcome.stop != outcome.good_end) {
            outcome.end = LoadOutcome::End::kTorn;
            outcome.why =
                base::Error::Failure("the file ends after a definition, before its value");
          }
          return outcome;
        case wire::MessageDamage::Kind::kSource:
          return damage.error;
        case wire::MessageDamage::Kind::kEndInCount:
          outcome.end = LoadOutcome::End::kTorn;
          outcome.why = base::Error::Failure("the file ends inside a count");
          return outcome;
        case wire::MessageDamage::Kind::kEndInPayload:
          outcome.end = LoadOutcome::End::kTorn;
          outcome.why = base::Error::Failure("a count of " + std::to_string(damage.payload_bytes) +
                                             " bytes at byte " + std::to_string(outcome.stop) +
                                             " runs past the end of the file");
          return outcome;
        default:
          outcome.end = LoadOutcome::End::kDamaged;
          outcome.damage_at = damage.offset;
          outcome.why = damage.error;
          return outcome;
      }
    }
    // The message goes to the decoder with its count in the shortest form.
    const std::span<const std::uint8_t> payload = reader.payload();
    std::vector<std::uint8_t>& bytes = record.bytes();
    const std::size_t start = bytes.size();
    bytes.resize(start + wire::kMaxUintBytes);
    bytes.resize(start + wire::PutUint(bytes.data() + start, payload.size()));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    if (IsDefinition(payload)) {
      // The file's one type has one definition, ahead of the first value that needs it; a second
      // one in a row is not something this server writes.
      if (++definitions > 1) {
        outcome.end = LoadOutcome::End::kDamaged;
        outcome.damage_at = outcome.good_end;
        outcome.why = base::Error::Failure("a second type definition in a row");
        return outcome;
      }
      // Kept as the file has it, to compare with what this server writes. A count in a longer
      // form than the shortest is not what it writes: kept as no bytes, which match nothing.
      if (bytes.size() - start == reader.message_bytes()) {
        unconfirmed.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
      } else {
        unconfirmed.emplace_back();
      }
      continue;
    }
    definitions = 0;
    chat::Message message;
    if (base::Error e = decoder.Decode(message); !e.ok()) {
      outcome.end = LoadOutcome::End::kDamaged;
      outcome.damage_at = outcome.good_end;
      outcome.why = std::move(e);
      return outcome;
    }
    record.Clear();
    outcome.good_end = reader.offset() + reader.message_bytes();
    for (auto& definition : unconfirmed)
      outcome.definitions.push_back(std::move(definition));
    unconfirmed.clear();
    ++outcome.read;
    messages.push_back(std::move(message));
    if (messages.size() > keep) messages.pop_front();
  }
}

// Opens and locks `path`; the lock is on the file the name stands for when it is taken.
base::Result<int> OpenLocked(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return SystemFailure("open " + path, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error_number = errno;
      ::close(fd);
      if (error_number == EWOULDBLOCK) {
        return base::Error::Failure("history file " + path +
                                    " is in use by another server (it is locked)");
      }
      return SystemFailure("lock " + path, error_number);
    }
    // A server that was rewriting the file may have renamed a new one over the name meanwhile:
    // then the lock is on a file nobody uses, and the name is opened again.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  return base::Error::Failure("history file " + path + " keeps being replaced");
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::mutex work_hook_mutex;
std::function<void()> work_hook;  // guarded by work_hook_mutex

void RunWorkHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(work_hook_mutex);
    hook = work_hook;
  }
  if (hook) hook();
}

}  // namespace

class HistoryFile::Impl {
 public:
  Impl(std::string path, int fd)
      : path(std::move(path)), fd(fd), sink(std::make_unique<FileSink>(fd, this->path)) {
    encoder = std::make_unique<wire::StreamEncoder>(*sink, registry);
  }
  ~Impl() {
    if (fd >= 0) ::close(fd);  // gives the lock back
  }

  // Writes a new file with what `write` encodes and puts it in place of the old one.
  base::Error Replace(std::size_t count,
                      const std::function<base::Error(wire::StreamEncoder&)>& write);

  // Whether `definitions`, read from the start of the file, are exactly what this encoder writes
  // before the first Message; when they are, the encoder goes on as if it had written them.
  bool Adopt(const std::vector<std::vector<std::uint8_t>>& definitions);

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

bool HistoryFile::Impl::Adopt(const std::vector<std::vector<std::uint8_t>>& definitions) {
  // A value encoded while the sink captures brings out the definitions the stream still needs,
  // and the encoder counts them as sent.
  sink->Capture();
  const base::Error error = encoder->Encode(chat::Message{});
  std::vector<std::vector<std::uint8_t>> written = sink->EndCapture();
  if (!error.ok() || written.empty()) return false;
  written.pop_back();  // the value
  return written == definitions;
}

base::Error HistoryFile::Impl::Replace(
    std::size_t count, const std::function<base::Error(wire::StreamEncoder&)>& write) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return SystemFailure("stat " + path, errno);
  std::string temporary = path + ".XXXXXX";
  const int new_fd = ::mkostemp(temporary.data(), O_APPEND | O_CLOEXEC);
  if (new_fd < 0) return SystemFailure("create " + path + ".XXXXXX", errno);
  auto new_sink = std::make_unique<FileSink>(new_fd, temporary);
  auto new_encoder = std::make_unique<wire::StreamEncoder>(*new_sink, registry);
  // The new file gets the old one's permission bits (a new file is made 0600).
  base::Error error;
  if (::fchmod(new_fd, info.st_mode & 07777) != 0)
    error = SystemFailure("chmod " + temporary, errno);
  if (error.ok()) error = write(*new_encoder);
  if (error.ok() && ::fsync(new_fd) != 0) error = SystemFailure("fsync " + temporary, errno);
  // Locked before it takes the name, so the name never stands for an unlocked file.
  if (error.ok() && ::flock(new_fd, LOCK_EX | LOCK_NB) != 0) {
    error = SystemFailure("lock " + temporary, errno);
  }
  if (error.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = SystemFailure("rename " + temporary + " to " + path, errno);
  }
  if (!error.ok()) {
    ::close(new_fd);
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename itself is forced to the disk with the directory that holds it.
  const std::string directory = DirectoryOf(path);
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  base::Error synced;
  if (dir_fd < 0 || ::fsync(dir_fd) != 0) synced = SystemFailure("fsync " + directory, errno);
  if (dir_fd >= 0) ::close(dir_fd);
  if (fd >= 0) ::close(fd);
  fd = new_fd;
  encoder = std::move(new_encoder);  // the old encoder goes before the sink it writes to
  sink = std::move(new_sink);
  records = count;
  broken = false;
  return synced;
}

HistoryFile::HistoryFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HistoryFile::~HistoryFile() = default;

void HistoryFile::SetWorkHookForTest(std::function<void()> hook) {
  std::lock_guard lock(work_hook_mutex);
  work_hook = std::move(hook);
}

base::Result<std::unique_ptr<HistoryFile>> HistoryFile::Open(const std::string& path,
                                                             std::size_t keep,
                                                             std::uint64_t max_record, Logger& log,
                                                             std::vector<chat::Message>& messages) {
  messages.clear();
  base::Result<int> locked = OpenLocked(path);
  if (!locked.ok()) return locked.error();
  std::unique_ptr<HistoryFile> file(new HistoryFile(std::make_unique<Impl>(path, *locked)));
  Impl& impl = *file->impl_;
  std::deque<chat::Message> kept;
  base::Result<LoadOutcome> loaded = Load(impl.fd, path, keep, max_record, kept);
  if (!loaded.ok()) return loaded.error().WithPrefix("history file: ");
  LoadOutcome& outcome = *loaded;
  // Zero bytes from where reading stopped to the end are what a power loss leaves when the system
  // had made the file longer but not yet written its data: a torn tail, not damage.
  std::uint64_t zeros = 0;
  if (outcome.end != LoadOutcome::End::kClean && outcome.stop < outcome.file_size) {
    base::Result<bool> zero = AllZero(impl.fd, path, outcome.stop, outcome.file_size);
    if (!zero.ok()) return zero.error().WithPrefix("history file: ");
    if (*zero) {
      zeros = outcome.file_size - outcome.stop;
      outcome.end = LoadOutcome::End::kTorn;
    }
  }
  if (outcome.end == LoadOutcome::End::kDamaged) {
    return base::Error::Failure("history file " + path + " is damaged at byte " +
                                std::to_string(outcome.damage_at) + " of " +
                                std::to_string(outcome.file_size) + " (" + outcome.why.text() +
                                "); it is left as it is");
  }
  if (outcome.end == LoadOutcome::End::kTorn) {
    // Cut off in place: no room on the disk is needed.
    int cut = 0;
    do {
      cut = ::ftruncate(impl.fd, static_cast<off_t>(outcome.good_end));
    } while (cut != 0 && errno == EINTR);
    if (cut != 0) return SystemFailure("history file: truncate " + path, errno);
    const std::uint64_t dropped = outcome.file_size - outcome.good_end;
    if (zeros > 0) {
      std::string line = "history file " + path + ": dropped " + std::to_string(zeros) +
                         (zeros == 1 ? " zero byte" : " zero bytes") + " at its end (from byte " +
                         std::to_string(outcome.stop) + ")";
      if (dropped > zeros) {
        line += " and the " + std::to_string(dropped - zeros) +
                " bytes of a definition before them, without its value";
      }
      log.Log(line);
    } else {
      log.Log("history file " + path + ": dropped a torn last record (" + std::to_string(dropped) +
              " bytes at byte " + std::to_string(outcome.good_end) + ": " + outcome.why.text() +
              ")");
    }
  }
  impl.sink->set_written(outcome.good_end);
  impl.records = outcome.read;
  log.Log("history file " + path + ": " + std::to_string(outcome.read) + " messages read, " +
          std::to_string(kept.size()) + " kept");
  if (outcome.read > 0 && !impl.Adopt(outcome.definitions)) {
    // Values this server appends must match the definition on the file: a file written with
    // another definition of Message is rewritten with this server's own first.
    log.Log("history file " + path +
            ": written with another definition of its messages; rewriting it");
    base::Error rewritten =
        impl.Replace(kept.size(), [&](wire::StreamEncoder& encoder) -> base::Error {
          for (const chat::Message& message : kept) {
            if (base::Error e = encoder.Encode(message); !e.ok()) return e;
          }
          return {};
        });
    if (!rewritten.ok()) return rewritten.WithPrefix("history file: ");
  }
  messages.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return file;
}

base::Error HistoryFile::Compact(std::span<const std::shared_ptr<const chat::Message>> messages) {
  RunWorkHook();
  return impl_->Replace(messages.size(), [&](wire::StreamEncoder& encoder) -> base::Error {
    for (const auto& message : messages) {
      if (base::Error e = encoder.Encode(*message); !e.ok()) return e;
    }
    return {};
  });
}

base::Error HistoryFile::Append(const chat::Message& message) {
  RunWorkHook();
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
