/*
 * Runs a program as a child of the test and talks to it through two pipes, with its standard error
 * appended to a file. Start forks and hands back an object owning the process id and the parent's
 * pipe ends; Write feeds the child, and ReadUntil collects its output, keeping in unread_ what
 * came after the marker. Wait reaps the child and clears pid_, after which Signal and the
 * destructor leave that id alone. Two free functions read a log file and a memory figure from
 * /proc.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace servertest {

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& path,
                                                  const std::vector<std::string>& arguments,
                                                  const std::string& stderr_path) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of every program started later; a stray copy of the write
  // end would keep this child from seeing the end of its input.
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Built before the fork, as allocating in the child of a threaded process could deadlock. The
  // pointers borrow from path and arguments, which outlive the exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : arguments)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // dup2 clears close-on-exec on the copy, so exactly descriptors 0, 1 and 2 are set up to pass
    // through the exec. A failed exec shows up later as exit status 127 from Wait, not as an empty
    // result here.
    if (err >= 0) ::dup2(err, 2);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (err >= 0) ::close(err);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess());
  child->pid_ = pid;
  child->input_ = in[1];
  child->output_ = out[0];
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

bool ChildProcess::Write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::string ChildProcess::ReadUntil(const std::string& marker, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Searches all the unread text, so a marker split across two reads is still found. With the
  // marker "> ", output "ab> cd" returns "ab> " and leaves "cd" for the next call.
  while (unread_.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{output_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    unread_.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t found = unread_.find(marker);
  const std::size_t end = found == std::string::npos ? unread_.size() : found + marker.size();
  std::string read = unread_.substr(0, end);
  unread_.erase(0, end);
  return read;
}

void ChildProcess::Signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Once reaped, the id may be reused by another process, so it is forgotten. After a time-out
      // it stays set, and Wait can be called again.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

long StatusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmRSS:    1234 kB" the number is parsed from just past the colon: stol skips the blanks
    // and stops before the unit, giving 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace servertest
