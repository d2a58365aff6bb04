// The log view on Windows: a top-level window holding one read-only multi-line EDIT control.
//
// The program declares the little of Win32 it uses itself and resolves every procedure by name on
// first use, so it starts without user32 or gdi32 and links nothing but the C and C++ runtimes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/log_sink.hpp"

// The two loader entry points everything else is found through; kernel32 is mapped into every
// process before main runs.
extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryW(const wchar_t* fileName);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* procName);
}

namespace pricing::app {

namespace {

static_assert(sizeof(wchar_t) == 2, "the Win32 wide API takes UTF-16 code units");
static_assert(sizeof(void*) == 8, "the mirrored layouts below are the 64-bit ones");

using tBOOL = int;
using tUINT = unsigned int;
using tDWORD = std::uint32_t;
using tLONG = std::int32_t;
using tWPARAM = std::uintptr_t;
using tLPARAM = std::intptr_t;
using tLRESULT = std::intptr_t;
using tCOLORREF = tDWORD;  // 0x00BBGGRR
using tHANDLE = void*;
using tHWND = tHANDLE;
using tHINSTANCE = tHANDLE;
using tHMENU = tHANDLE;
using tHICON = tHANDLE;
using tHCURSOR = tHANDLE;
using tHBRUSH = tHANDLE;
using tHFONT = tHANDLE;
using tHDC = tHANDLE;
using tHGDIOBJ = tHANDLE;
using tWNDPROC = tLRESULT(__stdcall*)(tHWND, tUINT, tWPARAM, tLPARAM);

struct tRECT {
  tLONG left;
  tLONG top;
  tLONG right;
  tLONG bottom;
};

struct tPOINT {
  tLONG x;
  tLONG y;
};

struct tMSG {
  tHWND hwnd;
  tUINT message;
  tWPARAM wParam;
  tLPARAM lParam;
  tDWORD time;
  tPOINT pt;
};

struct tWNDCLASSEX {
  tUINT cbSize;
  tUINT style;
  tWNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  tHINSTANCE hInstance;
  tHICON hIcon;
  tHCURSOR hCursor;
  tHBRUSH hbrBackground;
  const wchar_t* lpszMenuName;
  const wchar_t* lpszClassName;
  tHICON hIconSm;
};

// The system reads and writes these by offset: a wrong field type would corrupt memory silently.
static_assert(sizeof(tRECT) == 16);
static_assert(sizeof(tMSG) == 48 && offsetof(tMSG, wParam) == 16 && offsetof(tMSG, time) == 32 &&
              offsetof(tMSG, pt) == 36);
static_assert(sizeof(tWNDCLASSEX) == 80 && offsetof(tWNDCLASSEX, lpfnWndProc) == 8 &&
              offsetof(tWNDCLASSEX, hInstance) == 24 && offsetof(tWNDCLASSEX, lpszClassName) == 64);

constexpr tUINT WM_DESTROY = 0x0002;
constexpr tUINT WM_SIZE = 0x0005;
constexpr tUINT WM_GETTEXT = 0x000D;
constexpr tUINT WM_GETTEXTLENGTH = 0x000E;
constexpr tUINT WM_CLOSE = 0x0010;
constexpr tUINT WM_SETFONT = 0x0030;
constexpr tUINT EM_SETSEL = 0x00B1;
constexpr tUINT EM_LINEINDEX = 0x00BB;
constexpr tUINT EM_REPLACESEL = 0x00C2;
constexpr tUINT EM_SETLIMITTEXT = 0x00C5;
constexpr tUINT EM_LINEFROMCHAR = 0x00C9;
constexpr tUINT WM_CTLCOLORSTATIC = 0x0138;
// Private to the log window: append the UTF-16 text that lParam points to (a const std::wstring*).
constexpr tUINT WM_APP_APPENDLOG = 0x8000;  // WM_APP

constexpr tDWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr tDWORD WS_EX_CLIENTEDGE = 0x00000200;
// WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL |
// ES_READONLY
constexpr tDWORD kLogControlStyle = 0x503008C4;
constexpr int SW_SHOW = 5;
constexpr std::uintptr_t IDC_ARROW = 0x7F00;
constexpr tUINT MB_OK_ICONERROR = 0x10;
constexpr int FW_NORMAL = 400;
constexpr tDWORD DEFAULT_CHARSET = 1;
constexpr tDWORD FIXED_PITCH_MODERN = 0x31;  // FIXED_PITCH | FF_MODERN

// The most UTF-16 units the log control keeps before it drops its oldest lines, so that a service
// running for months does not grow the control without end. Past the cap, the oldest whole lines go
// until about half of it is left.
constexpr long kLogTextCap = 1'000'000;

constexpr tCOLORREF kBackgroundColour = 0x1E1E1E;
constexpr tCOLORREF kTextColour = 0xD4D4D4;

// A DLL loaded at the first call of one of its procedures and kept for the life of the process.
class LazyModule {
 public:
  explicit constexpr LazyModule(const wchar_t* name) : name_(name) {}
  void* handle() {
    std::call_once(once_, [this] { handle_ = LoadLibraryW(name_); });
    return handle_;
  }

 private:
  const wchar_t* name_;
  std::once_flag once_;
  void* handle_ = nullptr;  // written once under once_
};

template <typename Signature>
class LazyProc;

// A procedure of a LazyModule, looked up by name at its first call. A procedure the system does not
// have makes every call return a zero value, so a missing piece shows as "no window", never a jump
// through a null pointer.
template <typename R, typename... Args>
class LazyProc<R(Args...)> {
 public:
  using Pointer = R(__stdcall*)(Args...);

  constexpr LazyProc(LazyModule& module, const char* name) : module_(module), name_(name) {}

  R operator()(Args... args) {
    std::call_once(once_, [this] {
      if (void* module = module_.handle()) {
        // GetProcAddress hands back every procedure as the same generic pointer type; the type
        // written at the declaration below is what makes the call right.
        proc_ = reinterpret_cast<Pointer>(reinterpret_cast<std::uintptr_t>(GetProcAddress(module, name_)));
      }
    });
    if (proc_ != nullptr) return proc_(args...);
    if constexpr (!std::is_void_v<R>) return R{};
  }

 private:
  LazyModule& module_;
  const char* name_;
  std::once_flag once_;
  Pointer proc_ = nullptr;  // written once under once_
};

// Constant-initialised, so they work even when something logs during another file's static
// initialisation.
constinit LazyModule modUser32(L"user32.dll");
constinit LazyModule modKernel32(L"kernel32.dll");
constinit LazyModule modGdi32(L"gdi32.dll");

constinit LazyProc<tHINSTANCE(const wchar_t*)> pGetModuleHandleW(modKernel32, "GetModuleHandleW");
constinit LazyProc<tHCURSOR(tHINSTANCE, const wchar_t*)> pLoadCursorW(modUser32, "LoadCursorW");
constinit LazyProc<std::uint16_t(const tWNDCLASSEX*)> pRegisterClassExW(modUser32, "RegisterClassExW");
constinit LazyProc<tHWND(tDWORD, const wchar_t*, const wchar_t*, tDWORD, int, int, int, int, tHWND, tHMENU,
                         tHINSTANCE, void*)>
    pCreateWindowExW(modUser32, "CreateWindowExW");
constinit LazyProc<tBOOL(tHWND, int)> pShowWindow(modUser32, "ShowWindow");
constinit LazyProc<tBOOL(tHWND)> pUpdateWindow(modUser32, "UpdateWindow");
constinit LazyProc<tBOOL(tMSG*, tHWND, tUINT, tUINT)> pGetMessageW(modUser32, "GetMessageW");
constinit LazyProc<tBOOL(const tMSG*)> pTranslateMessage(modUser32, "TranslateMessage");
constinit LazyProc<tLRESULT(const tMSG*)> pDispatchMessageW(modUser32, "DispatchMessageW");
constinit LazyProc<tLRESULT(tHWND, tUINT, tWPARAM, tLPARAM)> pDefWindowProcW(modUser32, "DefWindowProcW");
constinit LazyProc<void(int)> pPostQuitMessage(modUser32, "PostQuitMessage");
constinit LazyProc<tLRESULT(tHWND, tUINT, tWPARAM, tLPARAM)> pSendMessageW(modUser32, "SendMessageW");
constinit LazyProc<tBOOL(tHWND, tRECT*)> pGetClientRect(modUser32, "GetClientRect");
constinit LazyProc<tBOOL(tHWND, int, int, int, int, tBOOL)> pMoveWindow(modUser32, "MoveWindow");
constinit LazyProc<int(tHWND, const wchar_t*, const wchar_t*, tUINT)> pMessageBoxW(modUser32, "MessageBoxW");
constinit LazyProc<tBOOL(tHWND, tUINT, tWPARAM, tLPARAM)> pPostMessageW(modUser32, "PostMessageW");
constinit LazyProc<tHFONT(int, int, int, int, int, tDWORD, tDWORD, tDWORD, tDWORD, tDWORD, tDWORD, tDWORD,
                          tDWORD, const wchar_t*)>
    pCreateFontW(modGdi32, "CreateFontW");
constinit LazyProc<tBOOL(tHGDIOBJ)> pDeleteObject(modGdi32, "DeleteObject");
constinit LazyProc<tHBRUSH(tCOLORREF)> pCreateSolidBrush(modGdi32, "CreateSolidBrush");
constinit LazyProc<tCOLORREF(tHDC, tCOLORREF)> pSetTextColor(modGdi32, "SetTextColor");
constinit LazyProc<tCOLORREF(tHDC, tCOLORREF)> pSetBkColor(modGdi32, "SetBkColor");

// Set once by runGUI on the window's thread; read from any thread that logs. 0 means none.
constinit std::atomic<tHWND> hWndMain{nullptr};
constinit std::atomic<tHWND> hWndEdit{nullptr};
constinit std::atomic<tHFONT> hFont{nullptr};
constinit std::atomic<tHBRUSH> hbrBg{nullptr};
// kLogTextCap, unless a demo lowered it through setLogTextCap.
constinit std::atomic<long> logTextCap{kLogTextCap};

constexpr std::string_view kClassName = "LorvoLogWnd";
constexpr std::string_view kWindowTitle = "Lorvo商品定价 - 日志";
constexpr std::string_view kFatalTitle = "错误";

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence at the start of `s` (shortest form, no surrogates, at most
// U+10FFFF). Returns its length and sets `cp`, or returns 0 when the first byte does not start one.
size_t decodeUtf8(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 1; i < len; ++i) {
    if (!isContinuation(b(i))) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return len;
}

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
void appendToControl(tHWND edit, const std::wstring& text) {
  tLRESULT length = pSendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
  const long cap = logTextCap.load();
  if (length > cap) {
    // Keep the line holding the character cap/2 units before the end, and everything after it.
    tLRESULT line = pSendMessageW(edit, EM_LINEFROMCHAR, static_cast<tWPARAM>(length - cap / 2), 0);
    tLRESULT start = pSendMessageW(edit, EM_LINEINDEX, static_cast<tWPARAM>(line), 0);
    if (start > 0) {
      // Not undoable: the control would otherwise keep a copy of what it drops.
      pSendMessageW(edit, EM_SETSEL, 0, start);
      pSendMessageW(edit, EM_REPLACESEL, 0, reinterpret_cast<tLPARAM>(L""));
      length = pSendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
    }
  }
  // The user may have clicked anywhere in the log; new entries still go at its end.
  pSendMessageW(edit, EM_SETSEL, static_cast<tWPARAM>(length), length);
  pSendMessageW(edit, EM_REPLACESEL, 1, reinterpret_cast<tLPARAM>(text.c_str()));
}

tLRESULT __stdcall wndProc(tHWND hWnd, tUINT msg, tWPARAM wParam, tLPARAM lParam) {
  switch (msg) {
    case WM_DESTROY:
      if (tHFONT font = hFont.load()) pDeleteObject(font);
      if (tHBRUSH brush = hbrBg.load()) pDeleteObject(brush);
      pPostQuitMessage(0);
      return 0;
    case WM_SIZE:
      if (tHWND edit = hWndEdit.load()) {
        tRECT rc{};
        pGetClientRect(hWnd, &rc);
        pMoveWindow(edit, 0, 0, rc.right, rc.bottom, 1);
      }
      return 0;
    case WM_CTLCOLORSTATIC: {
      // A read-only EDIT asks for its colours with this message, not WM_CTLCOLOREDIT.
      tHDC dc = reinterpret_cast<tHDC>(wParam);
      pSetTextColor(dc, kTextColour);
      pSetBkColor(dc, kBackgroundColour);
      return reinterpret_cast<tLRESULT>(hbrBg.load());
    }
    case WM_APP_APPENDLOG:
      if (tHWND edit = hWndEdit.load()) appendToControl(edit, *reinterpret_cast<const std::wstring*>(lParam));
      return 0;
    default:
      return pDefWindowProcW(hWnd, msg, wParam, lParam);
  }
}

class WindowView : public LogView {
 public:
  bool exists() const override { return hWndEdit.load() != nullptr; }

  // From any thread: SendMessageW runs the window's code on the window's thread and waits for it,
  // so the text outlives its use there. The whole append is one message, its steps uninterrupted.
  void appendText(const std::string& text) override {
    tHWND main = hWndMain.load();
    if (main == nullptr || hWndEdit.load() == nullptr) return;
    std::optional<std::wstring> shown = toUtf16(text, true);
    if (!shown) return;  // a text the wide API cannot carry inserts nothing
    pSendMessageW(main, WM_APP_APPENDLOG, 0, reinterpret_cast<tLPARAM>(&*shown));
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
  tHINSTANCE instance = pGetModuleHandleW(nullptr);
  tHCURSOR arrow = pLoadCursorW(nullptr, reinterpret_cast<const wchar_t*>(IDC_ARROW));
  hbrBg = pCreateSolidBrush(kBackgroundColour);

  const std::wstring className = wide(kClassName);
  const std::wstring title = wide(kWindowTitle);
  tWNDCLASSEX wc{};
  wc.cbSize = sizeof wc;
  wc.style = 0;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = instance;
  wc.hCursor = arrow;
  wc.hbrBackground = hbrBg.load();
  wc.lpszClassName = className.c_str();
  // A failure shows as CreateWindowExW failing below; there is nothing else to do about it.
  pRegisterClassExW(&wc);

  hWndMain = pCreateWindowExW(0, className.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW, 100, 100, 900, 600, nullptr,
                              nullptr, instance, nullptr);
  hWndEdit = pCreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", nullptr, kLogControlStyle, 0, 0, 0, 0, hWndMain.load(),
                              nullptr, instance, nullptr);
  hFont = pCreateFontW(16, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, FIXED_PITCH_MODERN, L"Consolas");
  // The control's default limit (about 32K characters) would make EM_REPLACESEL insert nothing
  // more after a few hundred entries; 0 lifts it to the system's own. appendToControl bounds it.
  pSendMessageW(hWndEdit.load(), EM_SETLIMITTEXT, 0, 0);
  pSendMessageW(hWndEdit.load(), WM_SETFONT, reinterpret_cast<tWPARAM>(hFont.load()), 1);

  // The entries queued during start-up fill the control before the window is first painted.
  guiLogWriter().flushPendingLogs();

  pShowWindow(hWndMain.load(), SW_SHOW);
  pUpdateWindow(hWndMain.load());

  tMSG msg{};
  // GetMessageW gives 0 on WM_QUIT and -1 on an error (such as a window that was never made);
  // both end the loop, so a broken window never spins.
  while (pGetMessageW(&msg, nullptr, 0, 0) > 0) {
    pTranslateMessage(&msg);
    pDispatchMessageW(&msg);
  }
}

void showFatalMessage(const std::string& message) {
  const std::wstring text = toUtf16(message, false).value_or(std::wstring());
  pMessageBoxW(nullptr, text.c_str(), wide(kFatalTitle).c_str(), MB_OK_ICONERROR);
}

// Hooks for the programs that drive the window from outside, such as tools/log-window-demo (which
// declares them in its window_hooks.hpp). Each returns at once when the window does not exist.

// Asks the window to close as the user's close button would; false when there is no window.
bool requestClose() {
  tHWND main = hWndMain.load();
  return main != nullptr && pPostMessageW(main, WM_CLOSE, 0, 0) != 0;
}

// Sets the log control's selection, as a click (start == end) or a drag of the user's would.
void selectLogText(long start, long end) {
  if (tHWND edit = hWndEdit.load())
    pSendMessageW(edit, EM_SETSEL, static_cast<tWPARAM>(start), static_cast<tLPARAM>(end));
}

// Lowers (or raises) the number of UTF-16 units the log control keeps before dropping its oldest
// lines, kLogTextCap by default, for a demo that shows the trimming with a few entries. At least 1.
void setLogTextCap(long units) { logTextCap = units < 1 ? 1 : units; }

// The log control's whole text as it shows it (UTF-16, CR LF line ends); empty without a control.
std::wstring logControlText() {
  tHWND edit = hWndEdit.load();
  if (edit == nullptr) return {};
  tLRESULT length = pSendMessageW(edit, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  tLRESULT copied = pSendMessageW(edit, WM_GETTEXT, text.size(), reinterpret_cast<tLPARAM>(text.data()));
  text.resize(static_cast<size_t>(copied));
  return text;
}

}  // namespace pricing::app
