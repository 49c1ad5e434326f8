// The server under a crowd: well-behaved clients posting, some pipelined and some one call at a
// time, while misbehaving clients (garbage, half messages, silence, resets, never reading) come
// and go. Afterwards the history holds exactly every accepted post, each client's posts in its
// own order. The server runs inside the test, so the sanitizer builds see all of it; the full run
// is `server_bench load` (bench/README.md).
#include <gtest/gtest.h>

#include "load_client.h"
#include "server_test_support.h"

namespace {

TEST(LoadTest, EveryAcceptedPostIsKeptInOrderWhileMisbehavingClientsComeAndGo) {
  servertest::LogCapture log;
  servertest::DumpLogOnFailure dump_log(log, "server log");
  server::ServerConfig config;
  config.limits.max_history = 1000;
  auto server = servertest::RunningServer::Start(config, log);
  ASSERT_NE(server, nullptr);
  servertest::LoadOptions options;
  options.port = server->port();
  options.clients = 60;
  options.posts = 20;
  options.misbehaving = 10;
  options.max_history = config.limits.max_history;
  const servertest::LoadResult result = servertest::RunLoad(options);
  for (const std::string& failure : result.failures)
    ADD_FAILURE() << failure;
  EXPECT_EQ(result.accepted, 60u * 20u);
  EXPECT_GT(result.misbehaving_connections, 0u);
  server->Stop();
}

}  // namespace
