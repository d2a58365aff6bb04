#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pricing::testing {

// A child program started in a given working directory, its standard output and error captured
// into files there. Killed (SIGKILL) at destruction if still running.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& cwd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit code (or 128 + signal), or nullopt when it has not ended within the time.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits until the error stream contains the text; false on time-out or early exit.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds limit);
  bool waitForStdout(const std::string& text, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool waitForPort(unsigned short port, std::chrono::milliseconds limit);

}  // namespace pricing::testing
