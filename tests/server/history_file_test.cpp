// The history file: persistence across restarts, appending to the file as it is, torn tails (zero
// tails included), damage, the kept window, the compaction that bounds the file (and what it keeps
// of the old one), starting on a full disk, and a failed append.
#include "server/history_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/chat_history.h"
#include "server/file_store.h"
#include "server/input_buffer.h"
#include "server_test_support.h"
#include "wire/local_type.h"
#include "wire/message_prefix.h"
#include "wire/record.h"
#include "wire/span_source.h"
#include "wire/stream_decoder.h"
#include "wire/stream_encoder.h"
#include "wire/type_registry.h"
#include "wire/vector_sink.h"

namespace {

namespace fs = std::filesystem;
using servertest::LogCapture;

constexpr std::uint64_t kMaxRecord = 1 << 20;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using servertest::PostAndWait;
using servertest::Texts;

// Mounts a tmpfs of `size` on `dir`, in a mount namespace of the process's own so that nothing
// outside sees it; returns why not when it cannot (the process is not root, or has threads).
std::string MountTmpfs(const fs::path& dir, const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  return "";
}

// The messages of a whole file read as one stream by a plain decoder, as talkery-dump reads it;
// also counts its definition messages.
std::vector<std::string> ReadAsOneStream(const std::string& bytes, int& definitions) {
  definitions = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
    const wire::MessagePrefix prefix = wire::ParseMessagePrefix({data, bytes.size() - at}, 1 << 20);
    if (prefix.status != wire::MessagePrefix::Status::kComplete) break;
    if (server::IsDefinition({data + prefix.prefix_bytes, prefix.payload_bytes})) {
      ++definitions;
    }
    at += prefix.prefix_bytes + prefix.payload_bytes;
  }
  wire::SpanSource source(servertest::Bytes(bytes));
  wire::StreamDecoder decoder(source);
  std::vector<chat::Message> messages;
  for (;;) {
    chat::Message message;
    base::Error e = decoder.Decode(message);
    if (e.text() == base::EndOfStream().text()) break;
    EXPECT_TRUE(e.ok()) << e.text();
    if (!e.ok()) break;
    messages.push_back(message);
  }
  return Texts(messages);
}

class HistoryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("talkery-history-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "history";
  }
  void TearDown() override {
    ::umount2(dir_.c_str(), MNT_DETACH);  // for the tests that mounted something there
    fs::remove_all(dir_);
  }

  // Opens the file, keeping `keep` messages; fails the test if it cannot.
  std::unique_ptr<server::HistoryFile> Open(std::vector<chat::Message>& messages,
                                            std::size_t keep = 1000) {
    auto opened = server::HistoryFile::Open(path_, keep, kMaxRecord, log_.logger(), messages);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  std::vector<std::string> Reopen(std::size_t keep = 1000) {
    std::vector<chat::Message> messages;
    Open(messages, keep);
    return Texts(messages);
  }

  // A file holding `count` messages "s:m0", "s:m1" ...; returns the file size after each.
  std::vector<std::size_t> Fill(int count) {
    std::vector<chat::Message> messages;
    auto file = Open(messages);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(file->Append({"s", "m" + std::to_string(i)}).ok());
      sizes.push_back(fs::file_size(path_));
    }
    return sizes;
  }

  fs::path dir_;
  fs::path path_;
  LogCapture log_;
};

TEST_F(HistoryFileTest, SurvivesRestartsAndGoesOnAppending) {
  EXPECT_TRUE(Reopen().empty());  // a missing file starts an empty history
  Fill(3);
  EXPECT_EQ(Reopen(), (std::vector<std::string>{"s:m0", "s:m1", "s:m2"}));
  {
    std::vector<chat::Message> messages;
    auto file = Open(messages);
    ASSERT_TRUE(file->Append({"bob", "after restart"}).ok());
    EXPECT_EQ(file->records(), 4u);
  }
  EXPECT_EQ(Reopen(), (std::vector<std::string>{"s:m0", "s:m1", "s:m2", "bob:after restart"}));
}

// A sound file is opened as it is and appended to, against the definition already at its start:
// whatever the restarts, the file stays one stream with one definition, as a plain decoder reads.
TEST_F(HistoryFileTest, AppendsToTheFileAsItIsAcrossRestartsInOneStream) {
  ino_t inode = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string before = fs::exists(path_) ? ReadFile(path_) : std::string();
    std::vector<chat::Message> messages;
    auto file = Open(messages);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(2 * round));
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    if (round > 0) {
      EXPECT_EQ(info.st_ino, inode) << "the file was replaced";
    }
    inode = info.st_ino;
    EXPECT_EQ(ReadFile(path_), before);
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(file->Append({"r" + std::to_string(round), "m" + std::to_string(i)}).ok());
  }
  int definitions = 0;
  const std::vector<std::string> all = {"r0:m0", "r0:m1", "r1:m0", "r1:m1", "r2:m0", "r2:m1"};
  EXPECT_EQ(ReadAsOneStream(ReadFile(path_), definitions), all);
  EXPECT_EQ(definitions, 1);
  EXPECT_EQ(Reopen(), all);
}

// A file whose Message has another type number (written by a program that numbered its types in
// another order) cannot take this server's values as they are: it is rewritten once, at the start.
TEST_F(HistoryFileTest, AFileWithAnotherDefinitionIsRewrittenBeforeAnythingIsAppended) {
  {
    wire::TypeRegistry other;
    ASSERT_TRUE(other.Describe(wire::LocalTypeOf<chat::GetHistoryArgs>()).ok());
    wire::VectorSink sink;
    wire::StreamEncoder encoder(sink, other);
    ASSERT_TRUE(encoder.Encode(chat::Message{"s", "m0"}).ok());
    ASSERT_TRUE(encoder.Encode(chat::Message{"s", "m1"}).ok());
    WriteFile(path_, servertest::Text(sink.bytes()));
  }
  {
    std::vector<chat::Message> messages;
    auto file = Open(messages);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Texts(messages), (std::vector<std::string>{"s:m0", "s:m1"}));
    EXPECT_NE(log_.WaitFor({"another definition"}, {}), "");
    ASSERT_TRUE(file->Append({"s", "m2"}).ok());
  }
  int definitions = 0;
  EXPECT_EQ(ReadAsOneStream(ReadFile(path_), definitions),
            (std::vector<std::string>{"s:m0", "s:m1", "s:m2"}));
  EXPECT_EQ(definitions, 1);
}

// The definition this server writes, but with its count in a longer form than the shortest: not
// the bytes it writes, so the file is rewritten as for another definition.
TEST_F(HistoryFileTest, ADefinitionWhoseCountIsInALongerFormIsRewritten) {
  std::string bytes;
  {
    wire::VectorSink sink;
    wire::StreamEncoder encoder(sink);
    ASSERT_TRUE(encoder.Encode(chat::Message{"s", "m0"}).ok());
    bytes = servertest::Text(sink.bytes());
  }
  ASSERT_LE(static_cast<std::uint8_t>(bytes[0]), 0x7F);       // a count of one byte
  const std::string longer = std::string("\xFF", 1) + bytes;  // the same count in two bytes
  WriteFile(path_, longer);
  {
    std::vector<chat::Message> messages;
    auto file = Open(messages);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Texts(messages), (std::vector<std::string>{"s:m0"}));
    EXPECT_NE(log_.WaitFor({"another definition"}, {}), "");
  }
  EXPECT_EQ(ReadFile(path_), bytes);
}

TEST_F(HistoryFileTest, TornLastRecordIsDroppedAndEverythingBeforeItKept) {
  const std::vector<std::size_t> sizes = Fill(3);
  const std::string whole = ReadFile(path_);
  const std::size_t last_start = sizes[1];
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Only what a write cut short leaves: the last record's count claims more than the file holds.
  const std::vector<Case> cases = {
      {"only the count of the last record", whole.substr(0, last_start + 1)},
      {"half the last record", whole.substr(0, (last_start + whole.size()) / 2)},
      {"all but its last byte", whole.substr(0, whole.size() - 1)},
      {"half of a long count after it", whole + std::string("\xFD\x01", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.bytes);
    const bool cut = c.bytes.size() < whole.size();
    const std::vector<std::string> expected =
        cut ? std::vector<std::string>{"s:m0", "s:m1"}
            : std::vector<std::string>{"s:m0", "s:m1", "s:m2"};
    {
      std::vector<chat::Message> messages;
      auto file = Open(messages);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(Texts(messages), expected);
      EXPECT_NE(log_.WaitFor({"dropped a torn last record"}, {}), "");
      ASSERT_TRUE(file->Append({"s", "next"}).ok());
    }
    std::vector<std::string> after = expected;
    after.push_back("s:next");
    EXPECT_EQ(Reopen(), after);
    WriteFile(path_, whole);
  }
}

// Anything unreadable that a write cut short cannot leave is damage, wherever it is: the server
// refuses to start, names where, and leaves the file alone.
TEST_F(HistoryFileTest, DamageIsRefusedWithItsOffsetAndTheFileLeftAlone) {
  const std::vector<std::size_t> sizes = Fill(2);
  const std::string whole = ReadFile(path_);
  // The second record's type number made that of an integer.
  std::string retyped = whole;
  retyped[sizes[0] + 1] = '\x04';
  const std::string at_end = "damaged at byte " + std::to_string(whole.size()) + " ";
  struct Case {
    const char* name;
    std::string bytes;
    std::string where;
  };
  const std::vector<Case> cases = {
      {"zeros, then a byte", whole + std::string(512, '\0') + "\x01", at_end},
      {"zeros, then a whole record", whole + std::string(8, '\0') + whole.substr(sizes[0]), at_end},
      {"a whole message that is no record", whole + std::string("\x03\xFF\x80\x07", 4), at_end},
      {"a count over the record limit", whole + std::string("\xFC\x10\x00\x00", 4) + "x", at_end},
      {"garbage and a long tail",
       whole + std::string("\x07garbage", 8) + std::string(kMaxRecord + 100, 'g'), at_end},
      {"a record of another type", retyped, "damaged at byte " + std::to_string(sizes[0]) + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.bytes);
    std::vector<chat::Message> messages;
    auto opened = server::HistoryFile::Open(path_, 1000, kMaxRecord, log_.logger(), messages);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().text().find(c.where), std::string::npos) << opened.error().text();
    EXPECT_NE(opened.error().text().find("left as it is"), std::string::npos);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(ReadFile(path_), c.bytes);
  }
}

// Zero bytes from the end of the last whole record to the end of the file are what a power loss
// leaves when the system had made the file longer but not yet written its data: a torn tail, cut
// off in place, with a log line saying how many.
TEST_F(HistoryFileTest, AZeroTailIsCutOffAndEverythingBeforeItKept) {
  Fill(3);
  const std::string whole = ReadFile(path_);
  const std::string definition = whole.substr(0, static_cast<unsigned char>(whole[0]) + 1u);
  struct Case {
    const char* name;
    std::string bytes;
    std::string kept;  // the file after Open
    std::string line;
  };
  const std::vector<Case> cases = {
      {"one zero byte", whole + std::string(1, '\0'), whole, "dropped 1 zero byte "},
      {"4 KiB of zeros", whole + std::string(4096, '\0'), whole, "dropped 4096 zero bytes"},
      {"the definition of a first post, then zeros", definition + std::string(300, '\0'), "",
       "dropped 300 zero bytes at its end (from byte " + std::to_string(definition.size()) +
           ") and the " + std::to_string(definition.size()) + " bytes of a definition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.bytes);
    {
      std::vector<chat::Message> messages;
      auto file = Open(messages);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(messages.size(), c.kept.empty() ? 0u : 3u);
      EXPECT_NE(log_.WaitFor({c.line}, {}), "");
      EXPECT_EQ(ReadFile(path_), c.kept);
      ASSERT_TRUE(file->Append({"s", "next"}).ok());
    }
    std::vector<std::string> after = c.kept.empty()
                                         ? std::vector<std::string>{}
                                         : std::vector<std::string>{"s:m0", "s:m1", "s:m2"};
    after.push_back("s:next");
    EXPECT_EQ(Reopen(), after);
  }
}

TEST_F(HistoryFileTest, ASecondOpenOfTheSameFileIsRefusedWhileTheFirstHoldsIt) {
  Fill(1);
  std::vector<chat::Message> messages;
  auto first = Open(messages);
  ASSERT_NE(first, nullptr);
  // Also after a compaction has put a new file in place under the same name.
  const std::vector<std::shared_ptr<const chat::Message>> kept = {
      std::make_shared<const chat::Message>(chat::Message{"s", "m0"})};
  ASSERT_TRUE(first->Compact(kept).ok());
  std::vector<chat::Message> second_messages;
  auto second = server::HistoryFile::Open(path_, 1000, kMaxRecord, log_.logger(), second_messages);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().text().find("in use by another server"), std::string::npos)
      << second.error().text();
  first.reset();
  EXPECT_EQ(Reopen(), (std::vector<std::string>{"s:m0"}));
  // No temporary file is left beside it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_))
    ++files;
  EXPECT_EQ(files, 1u);
}

// Open keeps the newest messages and leaves the file as it is; the file store compacts it to
// them at once when it has grown past twice the limit.
TEST_F(HistoryFileTest, KeepsTheNewestMessagesAndCompactsTheFileToThemPastTheThreshold) {
  Fill(10);
  const std::string all = ReadFile(path_);
  for (std::size_t limit : {5u, 6u}) {
    SCOPED_TRACE(limit);
    std::vector<chat::Message> messages;
    auto file = Open(messages, limit);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(messages.size(), limit);
    EXPECT_EQ(Texts(messages).back(), "s:m9");
    EXPECT_EQ(file->records(), 10u);
    EXPECT_EQ(ReadFile(path_), all);
    server::ChatHistory history(limit, std::move(messages), log_.logger());
    history.Attach(server::OpenFileStore(std::move(file), history, log_.logger()));
    history.Close();
    // 10 records: at twice the limit of 5, under that of 6.
    if (limit == 5) {
      EXPECT_EQ(Reopen(), (std::vector<std::string>{"s:m5", "s:m6", "s:m7", "s:m8", "s:m9"}));
      EXPECT_LT(fs::file_size(path_), all.size());
    } else {
      EXPECT_EQ(Reopen().size(), 10u);
    }
    WriteFile(path_, all);
  }
}

TEST_F(HistoryFileTest, ACompactionKeepsThePermissionBits) {
  Fill(2);
  for (fs::perms mode : {fs::perms(0640), fs::perms(0604)}) {
    fs::permissions(path_, mode);
    std::vector<chat::Message> messages;
    auto file = Open(messages);
    ASSERT_NE(file, nullptr);
    const std::vector<std::shared_ptr<const chat::Message>> kept = {
        std::make_shared<const chat::Message>(chat::Message{"s", "m1"})};
    ASSERT_TRUE(file->Compact(kept).ok());
    EXPECT_EQ(fs::status(path_).permissions(), mode);
  }
}

// A disk without room for a copy of the file: the server starts with the file as it is, the
// compaction it tries fails with a log line naming the temporary file, and posts go on being
// stored.
TEST_F(HistoryFileTest, StartsOnAFullDiskAndGoesOnWithTheFileAsItIs) {
  const std::string failure = MountTmpfs(dir_, "64k");
  if (!failure.empty()) GTEST_SKIP() << "needs a tmpfs of its own (root): " << failure;
  // 50 messages of 1000 bytes fill 13 of the 16 pages: no room for the newest 20 beside them.
  {
    std::vector<chat::Message> messages;
    auto file = Open(messages);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(file->Append({"s", std::string(999, 'x') + std::to_string(i % 10)}).ok());
  }
  const std::string before = ReadFile(path_);
  ASSERT_GT(before.size(), 32u * 1024);
  std::vector<chat::Message> messages;
  auto file = Open(messages, 20);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(messages.size(), 20u);
  EXPECT_EQ(ReadFile(path_), before);
  {
    server::ChatHistory history(20, std::move(messages), log_.logger());
    history.Attach(server::OpenFileStore(std::move(file), history, log_.logger()));
    EXPECT_NE(log_.WaitFor({"compacting it failed", "write " + path_.string() + ".",
                            "No space left on device"}),
              "");
    server::ByteBudget budget(1 << 20);
    for (int i = 0; i < 3; ++i) {
      auto posted = PostAndWait(history, {"s", "after " + std::to_string(i)}, budget);
      ASSERT_TRUE(posted.ok()) << posted.error().text();
      ASSERT_TRUE(posted->has_value());
    }
    EXPECT_EQ(history.Current()->messages().size(), 20u);
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_))
    ++files;
  EXPECT_EQ(files, 1u) << "a temporary file was left";
  const std::vector<std::string> after = Reopen();
  ASSERT_EQ(after.size(), 53u);
  EXPECT_EQ(after.back(), "s:after 2");
}

TEST_F(HistoryFileTest, TheFileStoreBoundsTheFileByCompactingIt) {
  {
    std::vector<chat::Message> messages;
    auto file = Open(messages, 3);
    server::ChatHistory history(3, std::move(messages), log_.logger());
    history.Attach(server::OpenFileStore(std::move(file), history, log_.logger()));
    server::ByteBudget budget(1 << 20);
    std::uintmax_t largest = 0;
    for (int i = 0; i < 20; ++i) {
      auto after = PostAndWait(history, {"s", "m" + std::to_string(i)}, budget);
      ASSERT_TRUE(after.ok());
      ASSERT_TRUE(after->has_value());
      EXPECT_LE((*after)->version().messages().size(), 3u);
      largest = std::max(largest, fs::file_size(path_));
    }
    EXPECT_EQ(Texts(history.Current()->Copy()),
              (std::vector<std::string>{"s:m17", "s:m18", "s:m19"}));
    // Never more than twice the kept history, plus the definition.
    EXPECT_LT(largest, 6 * 16u + 80u);
    history.Close();
    EXPECT_FALSE(PostAndWait(history, {"s", "late"}, budget).ok());
  }
  EXPECT_EQ(Reopen(3), (std::vector<std::string>{"s:m17", "s:m18", "s:m19"}));
}

TEST_F(HistoryFileTest, FailedAppendLeavesASoundFile) {
  // The file size limit makes the system refuse the write part-way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  for (bool empty_file : {true, false}) {
    SCOPED_TRACE(empty_file ? "first record" : "later record");
    fs::remove(path_);
    if (!empty_file) Fill(2);
    std::vector<chat::Message> messages;
    auto file = Open(messages);
    const std::string before = ReadFile(path_);
    servertest::FileSizeLimit limit;
    ASSERT_EQ(limit.set(before.size() + 40), 0);
    base::Error error = file->Append({"s", std::string(200, 'x')});
    limit.Lift();
    EXPECT_FALSE(error.ok());
    EXPECT_EQ(ReadFile(path_), before);
    ASSERT_TRUE(file->Append({"s", "fits"}).ok());
    file.reset();
    std::vector<std::string> expected =
        empty_file ? std::vector<std::string>{} : std::vector<std::string>{"s:m0", "s:m1"};
    expected.push_back("s:fits");
    EXPECT_EQ(Reopen(), expected);
  }
}

}  // namespace
