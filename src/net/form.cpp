#include "net/form.hpp"

#include <cstddef>
#include <utility>

#include "common/text.hpp"

namespace pricing::net {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// Bytes of non-file values a multipart body may hold in memory: 32 MiB plus 10 MiB of headroom.
// A body beyond that is refused as a whole.
constexpr size_t kMultipartValueAllowance = (size_t{32} << 20) + (size_t{10} << 20);

// First `needle` at or after `from`, by a plain byte loop. string_view::find pays two library
// calls per occurrence of needle[0] and memmem a table setup per call, which a 64 MiB body dense
// in CR bytes or delimiter look-alikes turns into most of a second. Linear when needle[0] occurs
// nowhere else in the needle, as for "\r\n--boundary" with a CR-free boundary: bytes a partial
// match covered can't start another.
size_t findBytes(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.empty() || needle.size() > hay.size()) return std::string_view::npos;
  const size_t last = hay.size() - needle.size();
  for (size_t i = from; i <= last; ++i) {
    if (hay[i] != needle[0]) continue;
    size_t k = 1;
    while (k < needle.size() && hay[i + k] == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// "type/subtype; a=b" or "form-data; name=x": the leading value, trimmed, and the text from the
// first ';' on. A ';' can't occur before the parameters, so the first one starts them.
std::pair<std::string_view, std::string_view> splitParameters(std::string_view header) {
  size_t semi = header.find(';');
  if (semi == std::string_view::npos) return {trimBlanks(header), {}};
  return {trimBlanks(header.substr(0, semi)), header.substr(semi)};
}

// Parameters as in `; name=token` or `; name="quoted \"string\""`, names in lower case. nullopt
// when the list doesn't parse or names a parameter twice: with two boundaries or two names there
// is no telling which one the sender meant.
std::optional<std::map<std::string, std::string>> parseParameters(std::string_view s) {
  std::map<std::string, std::string> params;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && isSpaceOrTab(s[i])) ++i;
  };
  auto readToken = [&] {
    size_t start = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    return s.substr(start, i - start);
  };
  for (;;) {
    skipSpace();
    if (i == s.size()) return params;
    if (s[i] != ';') return std::nullopt;
    ++i;
    skipSpace();
    // Senders leave a trailing or doubled ';' often enough that refusing it would lose real forms.
    if (i == s.size() || s[i] == ';') continue;

    std::string_view name = readToken();
    if (name.empty()) return std::nullopt;
    skipSpace();
    if (i == s.size() || s[i] != '=') return std::nullopt;
    ++i;
    skipSpace();

    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i == s.size()) return std::nullopt;
          c = s[i++];
        }
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      std::string_view token = readToken();
      if (token.empty()) return std::nullopt;
      value.assign(token);
    }
    if (!params.emplace(lowerAscii(name), std::move(value)).second) return std::nullopt;
  }
}

// What follows "--boundary" at a line start: the opening of another part, the end of the body,
// or neither, in which case those bytes are ordinary content.
enum class DelimiterKind { none, part, close };
struct Delimiter {
  DelimiterKind kind = DelimiterKind::none;
  size_t next = 0;  // for kPart: where the part's own bytes begin
};

Delimiter readDelimiterTail(std::string_view body, size_t at) {
  size_t i = at;
  bool close = body.substr(i, 2) == "--";
  if (close) i += 2;
  // RFC 2046 lets transports pad the delimiter line with white space.
  while (i < body.size() && isSpaceOrTab(body[i])) ++i;
  if (close) {
    if (i == body.size() || body.substr(i, 2) == kCrlf) return {DelimiterKind::close, i};
    return {};
  }
  if (body.substr(i, 2) == kCrlf) return {DelimiterKind::part, i + 2};
  return {};
}

// One part's bytes, from after its delimiter line to the CRLF that precedes the next one. Adds
// the value of a named non-file part to `values`. false when the part's headers are malformed or
// its value would exceed what is left of `allowance`.
bool readPart(std::string_view part, FormValues& values, size_t& allowance) {
  std::string_view headerBlock;
  std::string_view content;
  if (part.empty()) return true;  // no headers, hence no name
  if (part.starts_with(kCrlf)) {
    content = part.substr(2);
  } else if (size_t blank = findBytes(part, "\r\n\r\n"); blank != std::string_view::npos) {
    headerBlock = part.substr(0, blank);
    content = part.substr(blank + 4);
  } else if (part.ends_with(kCrlf)) {
    // Headers and no content: the blank line's CRLF is the one that belongs to the next delimiter.
    headerBlock = part.substr(0, part.size() - 2);
  } else {
    return false;
  }

  std::string disposition;
  bool haveDisposition = false;
  bool continuesDisposition = false;
  bool sawField = false;
  while (!headerBlock.empty()) {
    size_t eol = findBytes(headerBlock, kCrlf);
    std::string_view line = headerBlock.substr(0, eol);
    headerBlock = eol == std::string_view::npos ? std::string_view() : headerBlock.substr(eol + 2);

    if (line.empty()) return false;
    if (isSpaceOrTab(line.front())) {  // a folded continuation of the previous field
      if (!sawField) return false;
      if (continuesDisposition) {
        disposition += ' ';
        disposition += trimBlanks(line);
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!isTokenChar(c)) return false;
    sawField = true;
    continuesDisposition = false;
    if (!haveDisposition && equalsIgnoreAsciiCase(name, "Content-Disposition")) {
      haveDisposition = continuesDisposition = true;
      disposition.assign(trimBlanks(line.substr(colon + 1)));
    }
  }
  if (!haveDisposition) return true;

  auto [type, rest] = splitParameters(disposition);
  if (!equalsIgnoreAsciiCase(type, "form-data")) return true;
  // A disposition whose parameters don't parse names nothing we could trust; the part is skipped
  // like any other part without a name.
  auto params = parseParameters(rest);
  if (!params) return true;
  if (params->contains("filename") || params->contains("filename*")) return true;
  auto name = params->find("name");
  if (name == params->end() || name->second.empty()) return true;

  if (content.size() > allowance) return false;
  allowance -= content.size();
  values[name->second].emplace_back(content);
  return true;
}

// The non-file fields of a multipart/form-data body, or nullopt when the body doesn't parse as a
// whole: fields read before a fault would be a truncated form that looks complete.
std::optional<FormValues> parseMultipart(std::string_view body, std::string_view boundary) {
  const std::string dashBoundary = "--" + std::string(boundary);
  const std::string lineDelimiter = std::string(kCrlf) + dashBoundary;

  // Finds the next delimiter whose "\r\n--boundary" starts at or after `from`, skipping look-alikes
  // such as "--boundaryX". Each search resumes past the previous candidate, so a body full of
  // look-alikes is still read once.
  auto nextDelimiter = [&](size_t from, size_t& at) -> Delimiter {
    for (;;) {
      at = findBytes(body, lineDelimiter, from);
      if (at == std::string_view::npos) return {};
      from = at + lineDelimiter.size();
      if (Delimiter d = readDelimiterTail(body, from); d.kind != DelimiterKind::none) return d;
    }
  };

  // The first delimiter may open the body; any later one, or one after a preamble, ends a line.
  Delimiter d;
  size_t at = 0;
  if (body.starts_with(dashBoundary)) d = readDelimiterTail(body, dashBoundary.size());
  if (d.kind == DelimiterKind::none) d = nextDelimiter(0, at);
  if (d.kind == DelimiterKind::none) return std::nullopt;

  FormValues values;
  size_t allowance = kMultipartValueAllowance;
  while (d.kind == DelimiterKind::part) {
    size_t start = d.next;
    Delimiter next = nextDelimiter(start, at);
    if (next.kind == DelimiterKind::none) return std::nullopt;  // never closed
    if (!readPart(body.substr(start, at - start), values, allowance)) return std::nullopt;
    d = next;
  }
  return values;
}

const std::string* firstValue(const FormValues& values, std::string_view name) {
  auto it = values.find(std::string(name));
  if (it == values.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

}  // namespace

std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (s.size() - i < 3) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

ParsedQuery parseQuery(std::string_view text) {
  ParsedQuery out;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '&') {  // an empty piece, without a library call per byte of "&&&&..."
      ++pos;
      continue;
    }
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(pos, amp - pos);
    pos = amp + 1;
    // ';' used to separate pairs too; reading it either way could let a proxy and us see
    // different fields, so such a piece is dropped instead.
    if (piece.find(';') != std::string_view::npos) {
      out.clean = false;
      continue;
    }
    size_t eq = piece.find('=');
    std::optional<std::string> key = formUnescape(piece.substr(0, eq));
    std::optional<std::string> value =
        eq == std::string_view::npos ? std::optional<std::string>(std::string()) : formUnescape(piece.substr(eq + 1));
    if (!key || !value) {
      out.clean = false;
      continue;
    }
    out.values[std::move(*key)].push_back(std::move(*value));
  }
  return out;
}

std::string encodeQuery(const FormValues& values) {
  // std::map<std::string, ...> orders keys through char_traits<char>, which compares bytes as
  // unsigned char: a key starting with a byte >= 0x80 comes after "z", as byte order wants.
  std::string out;
  bool first = true;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      if (!first) out += '&';
      first = false;
      out += formEscape(key);
      out += '=';
      out += formEscape(value);
    }
  }
  return out;
}

RequestForm RequestForm::parse(const Request& req) {
  RequestForm form;
  form.query_ = parseQuery(req.rawQuery).values;

  std::optional<std::string> contentType = req.headers.get("Content-Type");
  if (!contentType) return form;
  auto [mediaType, rest] = splitParameters(*contentType);

  if (equalsIgnoreAsciiCase(mediaType, "application/x-www-form-urlencoded")) {
    // Only methods that carry a form in their body by convention; a GET's body is not a form.
    if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") form.body_ = parseQuery(req.body).values;
    return form;
  }
  if (equalsIgnoreAsciiCase(mediaType, "multipart/form-data")) {
    form.multipart_ = true;
    auto params = parseParameters(rest);
    if (!params) return form;
    auto boundary = params->find("boundary");
    // A boundary holding CR or LF can't stand on a delimiter line of its own, and one without CR
    // keeps the delimiter search linear.
    if (boundary == params->end() || boundary->second.empty() ||
        boundary->second.find_first_of(kCrlf) != std::string::npos)
      return form;
    if (auto fields = parseMultipart(req.body, boundary->second)) form.body_ = std::move(*fields);
  }
  return form;
}

std::string RequestForm::value(std::string_view name) const {
  const FormValues& preferred = multipart_ ? query_ : body_;
  const FormValues& fallback = multipart_ ? body_ : query_;
  if (const std::string* v = firstValue(preferred, name)) return *v;
  if (const std::string* v = firstValue(fallback, name)) return *v;
  return {};
}

std::string RequestForm::take(std::string_view name) {
  for (FormValues* values : {multipart_ ? &query_ : &body_, multipart_ ? &body_ : &query_}) {
    // The form itself is not const, so neither is the value found in it.
    if (const std::string* v = firstValue(*values, name)) return std::move(*const_cast<std::string*>(v));
  }
  return {};
}

std::string RequestForm::bodyValue(std::string_view name) const {
  const std::string* v = firstValue(body_, name);
  return v ? *v : std::string();
}

bool RequestForm::bodyHas(std::string_view name) const { return body_.contains(std::string(name)); }

}  // namespace pricing::net
