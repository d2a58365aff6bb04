/*
 * Starts a child program with fork and exec, sends its output into two files and follows its life
 * by polling waitpid without blocking. wait() and the text waits go through running(), which
 * collects the exit status once and keeps it. Two helpers pick a loopback port and wait until
 * something listens on one.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace pricing::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& cwd)
    : out_(cwd / "stdout.txt"), err_(cwd / "stderr.txt") {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child must leave this block through execv or _exit: returning would run the rest of the
  // test a second time, and _exit skips the exit handlers copied from the parent. Codes 126 and
  // 127 tell a failed chdir from a failed exec.
  if (pid_ == 0) {
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The test runner may block signals; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
}

Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

bool Process::running() {
  // A child can be collected only once, so after that the stored status answers and waitpid is not
  // asked again.
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return r == 0;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Process::stdoutText() const { return readFile(out_); }
std::string Process::stderrText() const { return readFile(err_); }

namespace {
bool waitForText(Process& p, const std::filesystem::path& file, const std::string& text,
                 std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (readFile(file).find(text) != std::string::npos) return true;
    // The child may write the text and end between the read above and this check, so the file is
    // read once more before giving up.
    if (!p.running() || std::chrono::steady_clock::now() > until) return readFile(file).find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

bool Process::waitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  return waitForText(*this, err_, text, limit);
}
bool Process::waitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  return waitForText(*this, out_, text, limit);
}

unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which one it took.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool waitForPort(unsigned short port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Each try needs a new socket, because one whose connect failed cannot be counted on to
    // connect later.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace pricing::testing
