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
  std::vector<std::string> detached;
  {
    MutexLock lock(guiMu);
    detached.swap(pendingLogs);
    guiReady = true;
  }
  for (const auto& text : detached) view_.appendText(text);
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
