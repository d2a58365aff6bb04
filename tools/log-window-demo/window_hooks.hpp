#pragma once

// What the demo does to the log window besides logging: what a user or another program could do to
// it, done from the demo's own thread through the window's messages (window_hooks.cpp), and the
// lowered cap that the demo links in place of the service's. Each returns at once when the window
// does not exist.
#include <string>

namespace pricing::app {

// Asks the window to close as the user's close button would; false when there is no window.
bool requestClose();
// Sets the log control's selection, as a click (start == end) or a drag of the user's would.
void selectLogText(long start, long end);
// Sets how many UTF-16 units the log control keeps before it drops its oldest lines (1,000,000
// unless set; at least 1), so that a few entries show the trimming. Call it before runGUI.
void setLogTextCap(long units);
// The log control's whole text as it shows it (UTF-16, CR LF line ends); empty without a control.
std::wstring logControlText();

}  // namespace pricing::app
