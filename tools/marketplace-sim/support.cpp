/*
 * Turns command lines, query strings, cookies and header values into plain values, and writes the
 * port file, log lines and JSON records. The text parsers share one pattern: cut a piece off the
 * front of a string view at its separator, shrink the view to what follows, and stop when it is
 * empty. Pairs are split first and decoded afterwards, so escaped separators stay part of the
 * data. Malformed flags throw, while malformed escapes and quality values are tolerated.
 */
#include "support.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sim {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a mere prefix does not match. The casts
  // matter because std::tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Flags::Flags(int argc, char** argv, const std::vector<std::string>& valued,
             const std::vector<std::string>& switches) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument: " + arg);
    std::string name = arg.substr(2);
    std::optional<std::string> inlineValue;
    // Only the first '=' splits, so "--a=b=c" is flag "a" with value "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    if (contains(switches, name)) {
      if (inlineValue) throw std::invalid_argument("--" + name + " takes no value");
      // A switch is stored with an empty value, so has() tells it apart from an absent one. A
      // repeated flag overwrites the earlier value.
      values_[name] = "";
    } else if (contains(valued, name)) {
      if (inlineValue) {
        values_[name] = *inlineValue;
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, even when it starts with "--"; the
        // increment keeps the loop from reading it as a flag.
        values_[name] = argv[++i];
      } else {
        throw std::invalid_argument("--" + name + " needs a value");
      }
    } else {
      throw std::invalid_argument("unknown flag: --" + name);
    }
  }
}

std::optional<std::string> Flags::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Flags::get(const std::string& name, const std::string& fallback) const {
  return get(name).value_or(fallback);
}

long Flags::integer(const std::string& name, long fallback, long lo, long hi) const {
  auto text = get(name);
  if (!text) return fallback;
  long v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // Parsing must consume the whole text: "12x" stops at 'x' and is refused, as are an empty value
  // and one too large for long. The fallback above is returned without a range check.
  if (ec != std::errc() || end != text->data() + text->size() || v < lo || v > hi) {
    throw std::invalid_argument("--" + name + " must be a whole number from " + std::to_string(lo) +
                                " to " + std::to_string(hi));
  }
  return v;
}

void writePortFile(const std::string& path, unsigned short port) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << '\n';
    // Flushing brings a write error to light before the rename; the block then closes the file, so
    // only complete content gets the final name.
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

void appendLine(const std::string& path, std::string_view line) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << line << '\n';
  if (!out.flush()) throw std::runtime_error("cannot append to " + path);
}

nlohmann::json recordOf(const Request& req) {
  nlohmann::json headers = nlohmann::json::array();
  // Headers are kept as an array of pairs rather than an object, so repeated names all survive.
  for (const auto& f : req) {
    headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  return {{"method", std::string(req.method_string())},
          {"target", std::string(req.target())},
          {"headers", std::move(headers)},
          {"body", req.body()}};
}

std::string dumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Both digits must exist and be hexadecimal. "%2B" gives 2 * 16 + 11 = 43, a '+', which
      // stays a plus because output is not scanned again; "%4" at the end is copied as it stands.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string percentEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the shift below within the table: '/' is 0x2F, so digits 2 and 15 give
  // "%2F". With a signed char, bytes from 0x80 up would index before its start.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parsePairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    // When no '&' is left, amp is npos and substr takes all the rest.
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(formUnescape(piece), std::string());
    } else {
      // Decoding after the split keeps an escaped "%26" or "%3D" inside its name or value.
      out.emplace_back(formUnescape(piece.substr(0, eq)), formUnescape(piece.substr(eq + 1)));
    }
  }
  return out;
}

std::optional<std::string> firstValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view piece = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    auto eq = piece.find('=');
    // Names match case-sensitively, and a piece without '=' is passed over. The value is returned
    // trimmed but not percent-decoded.
    if (eq != std::string_view::npos && trim(piece.substr(0, eq)) == name) {
      return std::string(trim(piece.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

bool acceptsGzip(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = item.find(';');
    // The first gzip entry decides the answer; other codings, "*" included, are skipped.
    if (!iequals(trim(item.substr(0, semi)), "gzip")) continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trim(item.substr(semi + 1));
    // Only a weight directly after the first ';' is recognised; with any other parameter, gzip
    // counts as accepted.
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      double q = 1.0;
      std::string text(trim(param.substr(2)));
      try {
        q = std::stod(text);
      } catch (const std::exception&) {
        q = 1.0;
      }
      // "gzip;q=0" gives 0.0 and refuses, "gzip;q=0.5" accepts, and an unreadable weight such as
      // "q=abc" falls back to 1.0 and accepts.
      return q > 0.0;
    }
    return true;
  }
  return false;
}

}  // namespace sim
