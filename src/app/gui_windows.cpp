// The log view on Windows: a top-level window holding one read-only multi-line EDIT control.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/log_sink.hpp"
#include "app/log_text_cap.hpp"
#include "common/utf8.hpp"

namespace pricing::app {

namespace {

static_assert(sizeof(wchar_t) == 2, "the Win32 wide API takes UTF-16 code units");

// Private to the log window: append the UTF-16 text that lParam points to (a const std::wstring*).
constexpr UINT WM_APP_APPENDLOG = WM_APP;

constexpr DWORD kLogControlStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
                                   ES_AUTOHSCROLL | ES_READONLY;

constexpr COLORREF kBackgroundColour = RGB(30, 30, 30);
constexpr COLORREF kTextColour = RGB(212, 212, 212);

// Owns a GDI object (the window's font or brush): the system keeps each one until DeleteObject,
// whoever still holds its handle.
template <typename Handle>
class GdiObject {
 public:
  explicit GdiObject(Handle handle) noexcept : handle_(handle) {}
  GdiObject(GdiObject&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  GdiObject& operator=(GdiObject&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  GdiObject(const GdiObject&) = delete;
  GdiObject& operator=(const GdiObject&) = delete;
  ~GdiObject() { reset(); }

  Handle get() const noexcept { return handle_; }

 private:
  void reset() noexcept {
    if (handle_ != nullptr) DeleteObject(handle_);
    handle_ = nullptr;
  }

  Handle handle_ = nullptr;
};

// Set once by runGUI on the window's thread; read from any thread that logs. Null means none.
constinit std::atomic<HWND> hWndMain{nullptr};
constinit std::atomic<HWND> hWndEdit{nullptr};

constexpr std::string_view kClassName = "LorvoLogWnd";
constexpr std::string_view kWindowTitle = "Lorvo商品定价 - 日志";
constexpr std::string_view kFatalTitle = "错误";

// UTF-8 to UTF-16 as the wide API wants it: each byte that does not belong to a well-formed sequence
// becomes U+FFFD on its own. With `crlf`, a line feed not already preceded by a carriage return
// gets one, since the EDIT control breaks lines only at CR LF. Text holding a NUL has no wide form
// (the API would cut it there), so it gives none.
std::optional<std::wstring> toUtf16(std::string_view text, bool crlf) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::wstring out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = decodeUtf8(text.substr(i), cp);
    if (len == 0) {
      out.push_back(L'\uFFFD');
      ++i;
      continue;
    }
    if (crlf && cp == U'\n' && (i == 0 || text[i - 1] != '\r')) out.push_back(L'\r');
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    i += len;
  }
  return out;
}

// For the fixed texts of this file, which are valid and hold no NUL.
std::wstring wide(std::string_view text) { return toUtf16(text, false).value_or(std::wstring()); }

// On the window's thread only, so that no other message (another thread's entry, a click of the
// user's) can come between the steps: drops the oldest lines when the control holds more than the
// cap, then puts `text` at the end.
void appendToControl(HWND edit, const std::wstring& text) {
  LRESULT length = SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
  const long cap = logTextCap();
  if (length > cap) {
    // Keep the line holding the character cap/2 units before the end, and everything after it.
    LRESULT line = SendMessageW(edit, EM_LINEFROMCHAR, static_cast<WPARAM>(length - cap / 2), 0);
    LRESULT start = SendMessageW(edit, EM_LINEINDEX, static_cast<WPARAM>(line), 0);
    if (start > 0) {
      // Not undoable: the control would otherwise keep a copy of what it drops.
      SendMessageW(edit, EM_SETSEL, 0, start);
      SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
      length = SendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
    }
  }
  // The user may have clicked anywhere in the log; new entries still go at its end.
  SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(length), length);
  SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
}

LRESULT CALLBACK wndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      if (HWND edit = hWndEdit.load()) {
        RECT rc{};
        GetClientRect(hWnd, &rc);
        MoveWindow(edit, 0, 0, rc.right, rc.bottom, TRUE);
      }
      return 0;
    case WM_CTLCOLORSTATIC: {
      // A read-only EDIT asks for its colours with this message, not WM_CTLCOLOREDIT. Its
      // background is the window class's brush.
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, kTextColour);
      SetBkColor(dc, kBackgroundColour);
      return static_cast<LRESULT>(GetClassLongPtrW(hWnd, GCLP_HBRBACKGROUND));
    }
    case WM_APP_APPENDLOG:
      if (HWND edit = hWndEdit.load()) appendToControl(edit, *reinterpret_cast<const std::wstring*>(lParam));
      return 0;
    default:
      return DefWindowProcW(hWnd, msg, wParam, lParam);
  }
}

class WindowView : public LogView {
 public:
  bool exists() const override { return hWndEdit.load() != nullptr; }

  // From any thread: SendMessageW runs the window's code on the window's thread and waits for it,
  // so the text outlives its use there. The whole append is one message, its steps uninterrupted.
  void appendText(const std::string& text) override {
    HWND main = hWndMain.load();
    if (main == nullptr || hWndEdit.load() == nullptr) return;
    std::optional<std::wstring> shown = toUtf16(text, true);
    if (!shown) return;  // a text the wide API cannot carry inserts nothing
    SendMessageW(main, WM_APP_APPENDLOG, 0, reinterpret_cast<LPARAM>(&*shown));
  }
};

}  // namespace

LogView& logView() {
  static WindowView view;
  return view;
}

// Must run on the thread that is to own the window (the main thread): Win32 delivers a window's
// messages only to the thread that created it, and this thread pumps them until the window closes.
void runGUI() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  // IDC_ARROW is a resource number typed for the ANSI procedures unless UNICODE is defined.
  HCURSOR arrow = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // Both outlive the window: the brush is its class's background, the font its control's, and
  // they are deleted only once the message loop has ended.
  const GdiObject<HBRUSH> background(CreateSolidBrush(kBackgroundColour));

  const std::wstring className = wide(kClassName);
  const std::wstring title = wide(kWindowTitle);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = instance;
  wc.hCursor = arrow;
  wc.hbrBackground = background.get();
  wc.lpszClassName = className.c_str();
  // A failure shows as CreateWindowExW failing below; there is nothing else to do about it.
  RegisterClassExW(&wc);

  hWndMain = CreateWindowExW(0, className.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, 100, 100, 900, 600, nullptr,
                             nullptr, instance, nullptr);
  hWndEdit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", nullptr, kLogControlStyle, 0, 0, 0, 0, hWndMain.load(),
                             nullptr, instance, nullptr);
  const GdiObject<HFONT> font(CreateFontW(16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                          FIXED_PITCH | FF_MODERN, L"Consolas"));
  // The control's default limit (about 32K characters) would make EM_REPLACESEL insert nothing
  // more after a few hundred entries; 0 lifts it to the system's own. appendToControl bounds it.
  SendMessageW(hWndEdit.load(), EM_SETLIMITTEXT, 0, 0);
  SendMessageW(hWndEdit.load(), WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), TRUE);

  // The entries queued during start-up fill the control before the window is first painted.
  guiLogWriter().flushPendingLogs();

  ShowWindow(hWndMain.load(), SW_SHOW);
  UpdateWindow(hWndMain.load());

  MSG msg{};
  // GetMessageW gives 0 on WM_QUIT and -1 on an error (such as a window that was never made);
  // both end the loop, so a broken window never spins.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void showFatalMessage(const std::string& message) {
  const std::wstring text = toUtf16(message, false).value_or(std::wstring());
  MessageBoxW(nullptr, text.c_str(), wide(kFatalTitle).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace pricing::app
