#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_annotations.hpp"

namespace pricing::app {

// Where log entries are shown: the Win32 log window, or standard error on Linux.
class LogView {
 public:
  virtual ~LogView() = default;
  // Whether the log control exists (hWndEdit is not none).
  virtual bool exists() const = 0;
  // Puts one entry at the end of the log; does nothing while the control does not exist.
  virtual void appendText(const std::string& text) = 0;
};

// The output of the process-wide logger. Until the view is ready it queues every entry; once
// flushPendingLogs has run, each entry is handed to the view as it arrives. Entries are copied at
// Write and handed on unchanged (line ends stay single line feeds).
class GuiLogWriter {
 public:
  explicit GuiLogWriter(LogView& view) : view_(view) {}

  // Always takes the whole entry.
  size_t Write(std::string_view bytes);
  // Hands every queued entry to the view, oldest first, and marks the sink ready. Entries written
  // meanwhile by other threads are queued and shown after the held-back ones, never before them.
  // Called once.
  void flushPendingLogs();

  bool ready() const;
  // Entries still queued (for tests).
  std::vector<std::string> pending() const;

 private:
  LogView& view_;
  mutable Mutex guiMu;
  std::vector<std::string> pendingLogs GUARDED_BY(guiMu);  // oldest first; unbounded until the view is ready
  bool guiReady GUARDED_BY(guiMu) = false;
};

// The process's view and sink.
LogView& logView();
GuiLogWriter& guiLogWriter();

// Shows the log until the user closes it (Linux: flushes to standard error, then waits for SIGINT
// or SIGTERM, which the caller must have blocked in every thread). Returns after the close.
void runGUI();

// Shows a fatal error message to the user (Linux: standard error; Windows: the message box).
void showFatalMessage(const std::string& message);

}  // namespace pricing::app
