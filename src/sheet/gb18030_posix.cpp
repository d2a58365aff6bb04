// GB18030 to UTF-8 on Linux: glibc's iconv.
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "sheet/gb18030.hpp"

namespace pricing::sheet {

// Owns the iconv descriptor.
struct Gb18030Decoder::Converter {
  explicit Converter(iconv_t cd) : cd(cd) {}
  ~Converter() { iconv_close(cd); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  iconv_t cd;
};

Gb18030Decoder::Gb18030Decoder(std::unique_ptr<Converter> converter) : converter_(std::move(converter)) {}
Gb18030Decoder::~Gb18030Decoder() = default;
Gb18030Decoder::Gb18030Decoder(Gb18030Decoder&&) noexcept = default;
Gb18030Decoder& Gb18030Decoder::operator=(Gb18030Decoder&&) noexcept = default;

Result<Gb18030Decoder> Gb18030Decoder::open() {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return fail(std::string("GB18030: iconv_open: ") + std::strerror(errno));
  return Gb18030Decoder(std::make_unique<Converter>(cd));
}

std::optional<std::string> Gb18030Decoder::toUtf8(std::string_view bytes) {
  iconv_t cd = converter_->cd;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a failed call before may have left a state behind
  // A two-byte character takes three bytes in UTF-8, the most any GB18030 text grows by.
  std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; it never writes there
  size_t inLeft = bytes.size();
  size_t used = 0;
  while (true) {
    char* to = out.data() + used;
    size_t outLeft = out.size() - used;
    const size_t r = iconv(cd, inLeft ? &in : nullptr, inLeft ? &inLeft : nullptr, &to, &outLeft);
    used = out.size() - outLeft;
    if (r != static_cast<size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    if (errno != E2BIG) return std::nullopt;  // EILSEQ: no character; EINVAL: cut short at the end
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

}  // namespace pricing::sheet
