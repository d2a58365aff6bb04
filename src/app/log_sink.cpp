#include "app/log_sink.hpp"

namespace pricing::app {

size_t GuiLogWriter::Write(std::string_view bytes) {
  std::string text(bytes);
  MutexLock lock(guiMu);
  if (guiReady && view_.exists()) {
    lock.unlock();
    view_.appendText(text);
  } else {
    pendingLogs.push_back(std::move(text));
  }
  return bytes.size();
}

void GuiLogWriter::flushPendingLogs() {
  // The view is not called under guiMu (on Windows it waits for the window's thread), so entries
  // written while a batch is being shown are queued behind it and taken in the next round. The
  // sink turns ready only in the same hold of the lock that finds the queue empty: a writer that
  // sees it ready has nothing left to overtake.
  std::vector<std::string> detached;
  for (;;) {
    {
      MutexLock lock(guiMu);
      if (pendingLogs.empty()) {
        guiReady = true;
        return;
      }
      detached.clear();
      detached.swap(pendingLogs);
    }
    for (const auto& text : detached) view_.appendText(text);
  }
}

bool GuiLogWriter::ready() const {
  MutexLock lock(guiMu);
  return guiReady;
}

std::vector<std::string> GuiLogWriter::pending() const {
  MutexLock lock(guiMu);
  return pendingLogs;
}

GuiLogWriter& guiLogWriter() {
  static GuiLogWriter writer(logView());
  return writer;
}

}  // namespace pricing::app
