// Process set-up on Linux.
#include <sys/resource.h>

#include <csignal>

#include "app/process.hpp"

namespace pricing::app {

void prepareProcess() {
  // Closing the log view is SIGINT or SIGTERM; every thread started from here inherits the block,
  // so only runGUI's sigwait receives them.
  sigset_t closeSignals;
  sigemptyset(&closeSignals);
  sigaddset(&closeSignals, SIGINT);
  sigaddset(&closeSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &closeSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // Each client connection is a descriptor; the usual soft limit of 1024 is far below what the
  // system allows, and an idle crowd of clients must not lock out the next one.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace pricing::app
