#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pricing::sheet {

// GB18030 text to UTF-8, through the system's own converter: iconv on Linux (glibc), the GB18030
// code page (54936) on Windows (GBK's, 936, on a system without it: Wine). GB18030 holds GBK and GB2312, which is what Excel and WPS write as
// "CSV" on a Chinese Windows, and reaches every Unicode character (its four-byte sequences).
//
// Not thread-safe: one decoder per thread (on Linux it holds the converter's shift state).
class Gb18030Decoder {
 public:
  // Error: "GB18030: <the system's reason>" when this system has no such converter.
  static Result<Gb18030Decoder> open();
  ~Gb18030Decoder();
  Gb18030Decoder(Gb18030Decoder&&) noexcept;
  Gb18030Decoder& operator=(Gb18030Decoder&&) noexcept;

  // The UTF-8 form of bytes that are whole GB18030 text; nullopt when they are not (a byte that
  // starts no character, a sequence cut short or without a character).
  std::optional<std::string> toUtf8(std::string_view bytes);

 private:
  struct Converter;  // the platform's handle, if it needs one
  explicit Gb18030Decoder(std::unique_ptr<Converter> converter);
  std::unique_ptr<Converter> converter_;
};

}  // namespace pricing::sheet
