#pragma once

namespace pricing::app {

// Readies the process before anything else starts (no thread exists yet). On Linux: blocks SIGINT
// and SIGTERM in every thread started later, so that only runGUI's wait receives them, ignores
// SIGPIPE, and raises the open-descriptor limit. On Windows there is nothing to do: closing the log
// window ends runGUI.
void prepareProcess();

}  // namespace pricing::app
