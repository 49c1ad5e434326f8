// talkery-server: the companion chat server of talkery. See UsageText() for its options.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/logger.h"
#include "server/options.h"
#include "server/server.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  base::Result<server::CommandLine> line = server::ParseCommandLine(arguments);
  if (!line.ok()) {
    std::fprintf(stderr, "talkery-server: %s\n", line.error().text().c_str());
    return 2;
  }
  if (line->help) {
    std::fputs(server::UsageText().c_str(), stdout);
    return 0;
  }
  // Replies, histories and the buffers of large calls come and go in large pieces: those of 64 KiB
  // and more get memory of their own that goes back to the system when they are freed, instead of
  // a heap that only grows, so that a connection that once took a large call costs nothing after.
  mallopt(M_MMAP_THRESHOLD, 64 << 10);

  // SIGINT and SIGTERM are taken by one thread of their own; every other thread (started after
  // this point) inherits the mask and never sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  server::Logger log = server::Logger::ToStandardError();
  base::Result<std::unique_ptr<server::Server>> started = server::Server::Start(line->config, log);
  if (!started.ok()) {
    log.Log("cannot start: " + started.error().text());
    return 1;
  }
  server::Server& chat_server = **started;

  std::thread signal_watcher;
  try {
    signal_watcher = std::thread([&] {
      int number = 0;
      sigwait(&stop_signals, &number);
      log.Log(std::string("received ") + (number == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
      chat_server.Stop();
    });
  } catch (const std::system_error& e) {
    log.Log(std::string("cannot start: no thread to watch for signals: ") + e.what());
    return 1;
  }
  chat_server.Run();
  signal_watcher.join();
  return 0;
}
