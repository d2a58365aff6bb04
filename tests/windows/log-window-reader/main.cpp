// log-window-reader: finds the service's log window (window class "LorvoLogWnd") in the current
// Wine prefix or Windows session and writes what it shows, as UTF-8, to a file:
//
//   log-window-reader OUT_FILE
//
// The file holds the window's title on the first line, then the log control's whole text (CR LF
// line ends, as the control holds it). WM_GETTEXT is marshalled across processes by the system, so
// this needs nothing from the program that owns the window. Exit codes: 0 written, 2 usage,
// 3 no such window, 4 no log control in it, 5 the file cannot be written.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// WM_GETTEXT of another process's window, waiting at most a few seconds for its thread.
std::wstring windowText(HWND hwnd) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                           5000, &copied))
    return {};
  text.resize(copied);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: log-window-reader OUT_FILE\n", stderr);
    return 2;
  }
  HWND main = FindWindowW(L"LorvoLogWnd", nullptr);
  if (main == nullptr) {
    std::fputs("log-window-reader: no window of class LorvoLogWnd\n", stderr);
    return 3;
  }
  HWND edit = FindWindowExW(main, nullptr, L"Edit", nullptr);
  if (edit == nullptr) {
    std::fputs("log-window-reader: the window holds no Edit control\n", stderr);
    return 4;
  }
  const std::string content = utf8(windowText(main)) + "\n" + utf8(windowText(edit));
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "log-window-reader: cannot write %s\n", argv[1]);
    return 5;
  }
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  ok = std::fclose(f) == 0 && ok;
  return ok ? 0 : 5;
}
