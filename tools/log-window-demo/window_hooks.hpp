#pragma once

// The Windows log window's hooks for programs that drive it from outside (defined in
// src/app/gui_windows.cpp, which only Windows builds compile). Each returns at once when the window
// does not exist.
#include <string>

namespace pricing::app {

// Asks the window to close as the user's close button would; false when there is no window.
bool requestClose();
// Sets the log control's selection, as a click (start == end) or a drag of the user's would.
void selectLogText(long start, long end);
// Sets how many UTF-16 units the log control keeps before it drops its oldest lines (1,000,000
// unless set; at least 1), so that a few entries show the trimming. For demos and tests only.
void setLogTextCap(long units);
// The log control's whole text as it shows it (UTF-16, CR LF line ends); empty without a control.
std::wstring logControlText();

}  // namespace pricing::app
