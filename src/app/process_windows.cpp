// Process set-up on Windows: the log window's close button ends runGUI, a broken connection is an
// error code on the socket call rather than a signal, and sockets are handles without the
// descriptor limit that Linux needs raised. Nothing to do.
#include "app/process.hpp"

namespace pricing::app {

void prepareProcess() {}

}  // namespace pricing::app
