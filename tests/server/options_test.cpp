// The command line of talkery-server.
#include "server/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The lists passed in hold only the options, with no program name in front, so an empty list is a
// bare command line and yields the defaults.
TEST(OptionsTest, DefaultsAndEveryOption) {
  auto plain = server::ParseCommandLine({});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->config.host, "localhost");
  EXPECT_EQ(plain->config.port, 8080);
  EXPECT_TRUE(plain->config.history_path.empty());
  EXPECT_FALSE(plain->help);

  // Both spellings are mixed on purpose: a value may follow as its own argument or after an equals
  // sign. Port 0 is accepted here, while -1 and 65536 are refused below.
  auto all = server::ParseCommandLine({"--host", "::1", "--port=0", "--history", "h.bin",
                                       "--max-history=5", "--max-connections", "3",
                                       "--idle-timeout", "7"});
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(all->config.host, "::1");
  EXPECT_EQ(all->config.port, 0);
  EXPECT_EQ(all->config.history_path, "h.bin");
  EXPECT_EQ(all->config.limits.max_history, 5u);
  EXPECT_EQ(all->config.limits.max_connections, 3u);
  EXPECT_EQ(all->config.limits.idle_timeout, std::chrono::seconds(7));

  auto shared =
      server::ParseCommandLine({"--store", "unix:///run/redis/redis.sock", "--store-key=room:1",
                                "--store-password-file", "/etc/talkery/store-password"});
  ASSERT_TRUE(shared.ok()) << shared.error().text();
  ASSERT_TRUE(shared->config.store.has_value());
  EXPECT_EQ(shared->config.store->socket_path, "/run/redis/redis.sock");
  EXPECT_EQ(shared->config.store_key, "room:1");
  EXPECT_EQ(shared->config.store_password_file, "/etc/talkery/store-password");
  // Checked on the first parse, which had no --store: the key has its default even when no store
  // is configured.
  EXPECT_EQ(plain->config.store_key, "talkery:history");

  auto help = server::ParseCommandLine({"--help"});
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help->help);
  EXPECT_NE(server::UsageText().find("65535"), std::string::npos);
}

TEST(OptionsTest, RefusesBadCommandLines) {
  // Each row is a whole command line that must fail by itself, so a row should hold one mistake
  // only; a second one would hide that the first is no longer refused.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},    {"--port", "-1"},
      {"--port", "80x"},      {"--port"},
      {"--max-history", "0"}, {"--idle-timeout", ""},
      {"--verbose"},          {"extra"},
      {"--history="},         {"--store", "localhost:6379"},
      {"--store-key", ""},    {"--store-password-file", "p"},  // without --store
  };
  for (const auto& arguments : cases) {
    auto parsed = server::ParseCommandLine(arguments);
    // The message names the row by its first argument, so a row must not be empty.
    EXPECT_FALSE(parsed.ok()) << arguments[0];
  }
}

TEST(OptionsTest, HistoryFileAndStoreExcludeEachOther) {
  auto both = server::ParseCommandLine({"--history", "h.bin", "--store", "redis://db:6379"});
  ASSERT_FALSE(both.ok());
  // Looking for both option names ties the refusal to the combination; a complaint about the
  // address alone would not pass.
  EXPECT_NE(both.error().text().find("--history and --store"), std::string::npos)
      << both.error().text();
}

}  // namespace
