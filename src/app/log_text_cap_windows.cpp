#include "app/log_text_cap.hpp"

namespace pricing::app {

namespace {

// The most UTF-16 units the log control keeps before it drops its oldest lines, so that a service
// running for months does not grow the control without end. Past the cap, the oldest whole lines go
// until about half of it is left.
constexpr long kLogTextCap = 1'000'000;

}  // namespace

long logTextCap() { return kLogTextCap; }

}  // namespace pricing::app
