/*
 * Spawns a program with pipes on its three standard streams and lets a test drive it. Input goes
 * straight from the caller into one pipe, while two background threads drain the other two into
 * strings guarded by a shared mutex. Appending to either string wakes whoever waits on the
 * condition variable. The process id doubles as state: a positive value means a child that has not
 * yet been reaped.
 */
#include "tests/client/client_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace client_test {

ClientProcess::ClientProcess(const std::vector<std::string>& command) {
  if (command.empty()) return;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the raw pipe ends out of the child; the dup2 copies lack the flag and
  // survive. A child that inherited in[1] would never see end of input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A signal mask survives exec, so signals blocked in the calling thread would otherwise stay
  // blocked in the client.
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (const std::string& word : command)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  // The first word must be a path, since posix_spawn does not search PATH. On failure the readers
  // still start and meet end of file at once.
  if (posix_spawn(&pid_, command[0].c_str(), &actions, &attributes, argv.data(), envp) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);

  // Room for every line a test writes up front, so that writing never waits for the client.
  fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
  // While this end stays open, writing after the client has exited raises no SIGPIPE.
  stdin_read_fd_ = in[0];
  stdin_fd_ = in[1];
  // With the parent's write ends open, the readers would never reach end of file and joining them
  // would hang.
  close(out[1]);
  close(err[1]);
  output_reader_ = std::thread([this, fd = out[0]] { Collect(fd, output_); });
  error_reader_ = std::thread([this, fd = err[0]] { Collect(fd, errors_); });
}

ClientProcess::~ClientProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseInput();
  if (stdin_read_fd_ >= 0) close(stdin_read_fd_);
  // The readers use the mutex and strings, so they must finish before the members are destroyed.
  if (output_reader_.joinable()) output_reader_.join();
  if (error_reader_.joinable()) error_reader_.join();
}

void ClientProcess::Collect(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is taken only after read returns, so a silent client never blocks callers.
    std::lock_guard lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

void ClientProcess::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ClientProcess::CloseInput() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

std::string ClientProcess::UnreadInput() {
  std::string unread;
  // Makes an empty pipe end the loop instead of blocking. The flag is shared with the client's own
  // standard input, hence the call only after it has ended.
  fcntl(stdin_read_fd_, F_SETFL, O_NONBLOCK);
  char buffer[65536];
  ssize_t n;
  while ((n = read(stdin_read_fd_, buffer, sizeof buffer)) > 0)
    unread.append(buffer, n);
  return unread;
}

void ClientProcess::Signal(int signo) {
  if (pid_ > 0) kill(pid_, signo);
}

bool ClientProcess::WaitUntilReadingInput(std::chrono::milliseconds timeout) {
  const std::string path =
      "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/syscall";
  const std::string reading = std::to_string(SYS_read) + " 0x0 ";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    if (!file) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return true;
    }
    if (text.str().starts_with(reading)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool ClientProcess::WaitForOutput(std::string_view text, int times,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    int found = 0;
    // Counts from the start of all output so far, without overlaps: "aa" occurs twice in "aaaa".
    for (std::size_t at = output_.find(text); at != std::string::npos;
         at = output_.find(text, at + text.size())) {
      if (++found >= times) return true;
    }
    return false;
  });
}

int ClientProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A reaped id may be reused by the system, so later signals and the destructor must not touch
  // it.
  pid_ = -1;
  // The process is gone, so its ends of the output pipes are closed once any child it had exits.
  if (output_reader_.joinable()) output_reader_.join();
  if (error_reader_.joinable()) error_reader_.join();
  // This is the raw wait status: on Linux, exit code 3 arrives as 768 and needs WEXITSTATUS.
  return status;
}

std::string ClientProcess::Output() {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string ClientProcess::Errors() {
  std::lock_guard lock(mutex_);
  return errors_;
}

}  // namespace client_test
