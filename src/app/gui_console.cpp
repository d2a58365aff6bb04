// The log view on Linux: standard error stands in for the log window, and SIGINT or SIGTERM for
// closing it.
#include <csignal>
#include <cstdio>

#include "app/log_sink.hpp"
#include "common/thread_annotations.hpp"

namespace pricing::app {

namespace {

class ConsoleView : public LogView {
 public:
  bool exists() const override { return true; }
  void appendText(const std::string& text) override {
    MutexLock lock(mu_);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

 private:
  Mutex mu_;  // one entry at a time on the stream, like the window's thread
};

}  // namespace

LogView& logView() {
  static ConsoleView view;
  return view;
}

void runGUI() {
  guiLogWriter().flushPendingLogs();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

void showFatalMessage(const std::string& message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  if (message.empty() || message.back() != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace pricing::app
