// log-window-demo: the service's logger and log sink feeding the Windows log window, without the
// rest of the service.
//
//   log-window-demo [--close-after SECONDS] [--dump FILE] [--flood COUNT] [--cap UNITS]
//     Logs "queued line 01".."queued line 20" before the window exists, shows it, then from another
//     thread logs "later line 01".."later line 10", a few entries that test the conversion for
//     display and COUNT (default 0) entries "flood line 0001 <filler>" of 60 characters each,
//     writes the control's text to FILE (UTF-16LE, as the control holds it), and closes the window
//     SECONDS (default 4) later. Exits 0 once the window has closed. --cap sets how many UTF-16
//     units the control keeps before it drops its oldest lines (1,000,000 unless given).
//   log-window-demo --fatal
//     The service's fatal path before its window exists: the log line, the error message box,
//     then exit code 1 once the box is dismissed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/log_sink.hpp"
#include "net/logger.hpp"
#include "window_hooks.hpp"

namespace {

using namespace std::chrono_literals;
using namespace pricing;

struct Options {
  std::chrono::milliseconds closeAfter = 4s;
  std::string dumpPath;
  long floodCount = 0;
  long cap = 0;  // 0: the window's own
  bool fatal = false;
};

// The filler that makes each flood entry 60 characters long; the test writes the same.
constexpr std::string_view kFloodFiller = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQR";

std::string floodLine(long n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "flood line %04ld ", n);
  return std::string(buf) + std::string(kFloodFiller);
}

std::string numbered(std::string_view what, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*s line %02d", static_cast<int>(what.size()), what.data(), n);
  return buf;
}

// Entries whose display differs from their bytes; the test knows how each must look.
void logConversionCases() {
  net::logLine("edge 中文日志 😀");
  // One U+FFFD per byte outside a well-formed sequence: a stray byte, a cut sequence, an encoded
  // surrogate, an overlong form.
  net::logLine("edge bad \xFF|\xE4\xB8|\xED\xA0\x80|\xC0\xAF end");
  // The wide API cannot carry a NUL: this entry shows nothing.
  net::logLine(std::string_view("edge nul \0 hidden", 17));
  net::logLine("edge crlf kept\r\n");
  net::logLine("edge two\nlines");
  net::logLine("edge lone\rcr");
}

// Writes to a temporary name first, so a reader polling for the file never sees half of it.
bool writeDump(const std::string& path, const std::wstring& text) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(text.data(), sizeof(wchar_t), text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  std::remove(path.c_str());
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void driveWindow(const Options& opt) {
  // flushPendingLogs marks the sink ready once the control exists; bounded so a window that never
  // comes ends the demo instead of leaving it waiting.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!app::guiLogWriter().ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fputs("log-window-demo: the window never became ready\n", stderr);
      std::_Exit(2);
    }
    std::this_thread::sleep_for(10ms);
  }
  // As if the user clicked at the top of the log: the later entries must still land at its end.
  app::selectLogText(0, 0);
  for (int i = 1; i <= 10; ++i) net::logLine(numbered("later", i));
  logConversionCases();
  for (long i = 1; i <= opt.floodCount; ++i) net::logLine(floodLine(i));
  if (!opt.dumpPath.empty() && !writeDump(opt.dumpPath, app::logControlText())) {
    std::fprintf(stderr, "log-window-demo: cannot write %s\n", opt.dumpPath.c_str());
    std::_Exit(2);
  }
  std::this_thread::sleep_for(opt.closeAfter);
  if (!app::requestClose()) {
    std::fputs("log-window-demo: there is no window to close\n", stderr);
    std::_Exit(2);
  }
}

bool parseCount(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < min || n > max) return false;
  out = n;
  return true;
}

bool parseOptions(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--fatal") {
      opt.fatal = true;
    } else if (arg == "--close-after" && i + 1 < argc) {
      char* end = nullptr;
      double seconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(seconds >= 0 && seconds <= 3600)) return false;
      opt.closeAfter = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    } else if (arg == "--dump" && i + 1 < argc) {
      opt.dumpPath = argv[++i];
    } else if (arg == "--flood" && i + 1 < argc) {
      if (!parseCount(argv[++i], 0, 9999, opt.floodCount)) return false;  // four digits in each entry
    } else if (arg == "--cap" && i + 1 < argc) {
      if (!parseCount(argv[++i], 1, 100'000'000, opt.cap)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseOptions(argc, argv, opt)) {
    std::fputs("usage: log-window-demo [--close-after SECONDS] [--dump FILE] [--flood COUNT] [--cap UNITS] | --fatal\n",
               stderr);
    return 2;
  }
  if (opt.cap > 0) app::setLogTextCap(opt.cap);
  net::logger().setOutput([](std::string_view entry) { app::guiLogWriter().Write(entry); });

  if (opt.fatal) {
    // The same steps as the service's fatalExit.
    const std::string message = "加载配置文件失败: log-window-demo --fatal";
    net::logLine(message);
    app::showFatalMessage(message);
    std::fflush(nullptr);
    std::_Exit(1);
  }

  for (int i = 1; i <= 20; ++i) net::logLine(numbered("queued", i));
  std::thread later(driveWindow, opt);
  app::runGUI();
  later.join();
  return 0;
}
