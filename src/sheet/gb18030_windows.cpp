// GB18030 to UTF-8 on Windows: the GB18030 code page to UTF-16, then UTF-16 to UTF-8.
#include <windows.h>

#include <climits>

#include "sheet/gb18030.hpp"

namespace pricing::sheet {

namespace {

constexpr UINT kGb18030CodePage = 54936;
// GBK, which GB18030 extends: what Excel and WPS write, all but the characters beyond GBK.
constexpr UINT kGbkCodePage = 936;

}  // namespace

// The code page the text is decoded with.
struct Gb18030Decoder::Converter {
  UINT codePage = kGb18030CodePage;
};

Gb18030Decoder::Gb18030Decoder(std::unique_ptr<Converter> converter) : converter_(std::move(converter)) {}
Gb18030Decoder::~Gb18030Decoder() = default;
Gb18030Decoder::Gb18030Decoder(Gb18030Decoder&&) noexcept = default;
Gb18030Decoder& Gb18030Decoder::operator=(Gb18030Decoder&&) noexcept = default;

Result<Gb18030Decoder> Gb18030Decoder::open() {
  auto converter = std::make_unique<Converter>();
  // Every Windows since Vista has GB18030; Wine (8.0, where the Windows build is tested) has only
  // GBK, which still reads what the Chinese Windows programs write but for the rarest characters.
  if (!IsValidCodePage(kGb18030CodePage)) converter->codePage = kGbkCodePage;
  return Gb18030Decoder(std::move(converter));
}

std::optional<std::string> Gb18030Decoder::toUtf8(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int inLen = static_cast<int>(bytes.size());
  const UINT codePage = converter_->codePage;
  // MB_ERR_INVALID_CHARS: a byte that is not GB18030 fails the call instead of becoming U+FFFD.
  const int wideLen = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), inLen, nullptr, 0);
  if (wideLen <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(wideLen), L'\0');
  if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), inLen, wide.data(), wideLen) != wideLen)
    return std::nullopt;
  const int outLen = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLen, nullptr, 0, nullptr, nullptr);
  if (outLen <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(outLen), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLen, out.data(), outLen, nullptr, nullptr) != outLen)
    return std::nullopt;
  return out;
}

}  // namespace pricing::sheet
