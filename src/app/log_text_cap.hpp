#pragma once

namespace pricing::app {

// How many UTF-16 units the Windows log window's control holds before it drops its oldest lines.
// The service's value is in log_text_cap_windows.cpp, a file of its own so that a program showing
// the window for a demo can link a smaller cap in its place and show the trimming with a few
// entries, while the service carries no way to change it.
long logTextCap();

}  // namespace pricing::app
