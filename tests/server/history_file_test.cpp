// The history file: persistence across restarts, torn last records, damage, the kept window, the
// rewrite that bounds the file, and a failed append.
#include "server/history_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/chat_history.h"
#include "server_test_support.h"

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

using servertest::Texts;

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
  void TearDown() override { fs::remove_all(dir_); }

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
      {"an empty message after the records", whole + std::string(1, '\0'), at_end},
      {"zeros after the records", whole + std::string(512, '\0'), at_end},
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

TEST_F(HistoryFileTest, ASecondOpenOfTheSameFileIsRefusedWhileTheFirstHoldsIt) {
  Fill(1);
  std::vector<chat::Message> messages;
  auto first = Open(messages);
  ASSERT_NE(first, nullptr);
  // Also after a rewrite has put a new file in place under the same name.
  const std::vector<std::shared_ptr<const chat::Message>> kept = {
      std::make_shared<const chat::Message>(chat::Message{"s", "m0"})};
  ASSERT_TRUE(first->Rewrite(kept).ok());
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

TEST_F(HistoryFileTest, KeepsTheNewestMessagesAndRewritesTheFileToThem) {
  Fill(10);
  std::vector<chat::Message> messages;
  auto file = Open(messages, 4);
  EXPECT_EQ(Texts(messages), (std::vector<std::string>{"s:m6", "s:m7", "s:m8", "s:m9"}));
  EXPECT_EQ(file->records(), 4u);
  file.reset();
  EXPECT_EQ(Reopen(), (std::vector<std::string>{"s:m6", "s:m7", "s:m8", "s:m9"}));
}

TEST_F(HistoryFileTest, SharedHistoryBoundsTheFileByRewritingIt) {
  {
    std::vector<chat::Message> messages;
    auto file = Open(messages, 3);
    server::ChatHistory history(3, std::move(messages), std::move(file), log_.logger());
    server::ByteBudget budget(1 << 20);
    std::uintmax_t largest = 0;
    for (int i = 0; i < 20; ++i) {
      auto after = history.Post({"s", "m" + std::to_string(i)}, budget);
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
    EXPECT_FALSE(history.Post({"s", "late"}, budget).ok());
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
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit tight = old;
    tight.rlim_cur = before.size() + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    base::Error error = file->Append({"s", std::string(200, 'x')});
    ::setrlimit(RLIMIT_FSIZE, &old);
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
