// The demo's side of the log window: it finds the window this process made (class "LorvoLogWnd")
// and drives it with the messages any program may send, so the service's window code holds nothing
// for the demo. The cap is the one thing the window takes from outside its file: the demo links
// this definition of logTextCap instead of the service's.
#include "window_hooks.hpp"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/log_text_cap.hpp"

namespace pricing::app {

namespace {

// The service's cap (log_text_cap_windows.cpp) unless the demo lowers it.
constinit std::atomic<long> demoLogTextCap{1'000'000};

struct Search {
  DWORD process;
  HWND found;
};

// The log window of this process: the desktop may hold another program's (the service's, another
// demo's).
HWND logWindow() {
  Search search{GetCurrentProcessId(), nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        wchar_t cls[32] = {};
        if (owner != s->process || GetClassNameW(hwnd, cls, 32) == 0 || std::wstring_view(cls) != L"LorvoLogWnd")
          return TRUE;
        s->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND logControl() {
  HWND main = logWindow();
  return main == nullptr ? nullptr : FindWindowExW(main, nullptr, L"EDIT", nullptr);
}

}  // namespace

long logTextCap() { return demoLogTextCap.load(); }

void setLogTextCap(long units) { demoLogTextCap = units < 1 ? 1 : units; }

bool requestClose() {
  HWND main = logWindow();
  return main != nullptr && PostMessageW(main, WM_CLOSE, 0, 0) != 0;
}

void selectLogText(long start, long end) {
  if (HWND edit = logControl()) SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(end));
}

std::wstring logControlText() {
  HWND edit = logControl();
  if (edit == nullptr) return {};
  LRESULT length = SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  LRESULT copied = SendMessageW(edit, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(copied));
  return text;
}

}  // namespace pricing::app
