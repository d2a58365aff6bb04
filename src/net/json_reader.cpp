#include "net/json_reader.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/text.hpp"

namespace pricing::net {

namespace {

// Deeper nesting than this is refused: the value is freed recursively, and a body of a few
// megabytes of "[" must not exhaust the stack.
constexpr size_t kMaxDepth = 10000;

class DomBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(JsonValue{}); }
  bool boolean(bool b) {
    JsonValue v;
    v.kind = JsonValue::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  bool number_integer(json::number_integer_t i) {
    JsonValue v;
    v.kind = JsonValue::Kind::Integer;
    v.integer = i;
    v.real = static_cast<double>(i);
    return put(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t u) {
    JsonValue v;
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      v.kind = JsonValue::Kind::Integer;
      v.integer = static_cast<int64_t>(u);
    } else {
      v.kind = JsonValue::Kind::Unsigned;
      v.unsignedValue = u;
    }
    v.real = static_cast<double>(u);
    return put(std::move(v));
  }
  bool number_float(json::number_float_t f, const std::string& raw) {
    JsonValue v;
    v.kind = JsonValue::Kind::Float;
    v.real = f;
    v.text = raw;
    return put(std::move(v));
  }
  bool string(std::string& s) {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(size_t) {
    JsonValue v;
    v.kind = JsonValue::Kind::Object;
    return open(std::move(v));
  }
  bool key(std::string& k) {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    JsonValue v;
    v.kind = JsonValue::Kind::Array;
    return open(std::move(v));
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  JsonValue root;
  std::string error_;

 private:
  // Places a value in the current container (or as the root); returns where it now lives.
  JsonValue* place(JsonValue&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* top = stack_.back();
    if (top->kind == JsonValue::Kind::Array) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    top->members.emplace_back(std::move(pendingKey_), std::move(v));
    return &top->members.back().second;
  }
  bool put(JsonValue&& v) {
    place(std::move(v));
    return true;
  }
  bool open(JsonValue&& v) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    // Containers only grow at their back, and a child container is complete before its parent
    // gains a sibling, so the pointers on the stack stay valid while they are in use.
    stack_.push_back(place(std::move(v)));
    return true;
  }

  std::vector<JsonValue*> stack_;
  std::string pendingKey_;
};

Result<JsonValue> parseWith(std::string_view text, bool strict) {
  DomBuilder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(b.error_.empty() ? std::string("json: invalid input") : b.error_);
  return std::move(b.root);
}

// A strict reader that only checks: the syntax the parser above accepts (RFC 8259 without
// comments, a byte order mark allowed in front, strings of valid UTF-8 whose \u escapes pair their
// surrogates, numbers that are finite as doubles) and the same depth limit. Several times faster
// than the parser, which copies every string it reads.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The kind of the one value the text holds ('[', '{', '"', 't', 'f', 'n', or the number's first
  // character); nullopt when it holds no valid one. Nesting is followed without recursion: up to
  // the depth limit, whatever the thread's stack.
  std::optional<char> value() {
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
        return std::nullopt;
      p_ += 3;
    }
    blanks();
    if (p_ == end_) return std::nullopt;
    const char kind = *p_;
    std::string open;  // the closing bracket of each container entered, innermost last
    for (;;) {
      // A value starts here.
      if (p_ == end_) return std::nullopt;
      if (*p_ == '{' || *p_ == '[') {
        if (open.size() >= kMaxDepth) return std::nullopt;
        open += *p_ == '{' ? '}' : ']';
        ++p_;
        blanks();
        if (!take(open.back())) {
          if (open.back() == '}' && !key()) return std::nullopt;
          continue;
        }
        open.pop_back();
      } else if (!scalar()) {
        return std::nullopt;
      }
      // After a value: close what it ends, or go on to the next member or item.
      for (;;) {
        blanks();
        // The parser takes a NUL byte for the end of the input, and so does this.
        if (open.empty()) return p_ == end_ || *p_ == '\0' ? std::optional<char>(kind) : std::nullopt;
        if (!take(open.back())) break;
        open.pop_back();
      }
      if (!take(',')) return std::nullopt;
      blanks();
      if (open.back() == '}' && !key()) return std::nullopt;
    }
  }

 private:
  void blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  // A member's name and its colon, blanks after.
  bool key() {
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    blanks();
    if (!take(':')) return false;
    blanks();
    return true;
  }
  bool scalar() {
    switch (*p_) {
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool escapedUnit(int& unit) {  // after "\u"
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(*p_++);
      if (h < 0) return false;
      unit = unit * 16 + h;
    }
    return true;
  }
  // Bytes 2.. of a UTF-8 sequence: n of them, the first within [lo, hi], the rest continuation bytes.
  bool continuation(int n, unsigned char lo, unsigned char hi) {
    if (end_ - p_ < n) return false;
    for (int i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(*p_++);
      if (i == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    return true;
  }
  bool string() {
    ++p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (p_ == end_) return false;
        const char e = *p_++;
        if (e == 'u') {
          int unit = 0;
          if (!escapedUnit(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            int low = 0;
            if (!take('\\') || !take('u') || !escapedUnit(low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      if (c < 0x80) continue;
      bool ok = c >= 0xC2 && c <= 0xDF   ? continuation(1, 0x80, 0xBF)
                : c == 0xE0              ? continuation(2, 0xA0, 0xBF)
                : c >= 0xE1 && c <= 0xEC ? continuation(2, 0x80, 0xBF)
                : c == 0xED              ? continuation(2, 0x80, 0x9F)
                : c >= 0xEE && c <= 0xEF ? continuation(2, 0x80, 0xBF)
                : c == 0xF0              ? continuation(3, 0x90, 0xBF)
                : c >= 0xF1 && c <= 0xF3 ? continuation(3, 0x80, 0xBF)
                : c == 0xF4              ? continuation(3, 0x80, 0x8F)
                                         : false;
      if (!ok) return false;
    }
    return false;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool number() {
    const char* start = p_;
    take('-');
    if (p_ == end_ || !digit(*p_)) return false;
    if (!take('0'))
      while (p_ != end_ && digit(*p_)) ++p_;
    const size_t integerDigits = static_cast<size_t>(p_ - start);
    if (take('.')) {
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    bool exponent = false;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (!take('+')) take('-');
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    // Only an exponent or some 309 digits before the point reach beyond a double; the parser
    // refuses such a number.
    if (exponent || integerDigits > 300) {
      const std::string token(start, p_);
      return std::isfinite(std::strtod(token.c_str(), nullptr));
    }
    return true;
  }

  const char* p_;
  const char* end_;
};

Error kindError(std::string_view name, const JsonValue& v, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(jsonKindName(v)) + " into field " + std::string(name) +
               " of type " + std::string(want));
}

}  // namespace

Result<JsonValue> parseJson(std::string_view text) { return parseWith(text, true); }
Result<JsonValue> parseFirstJson(std::string_view text) { return parseWith(text, false); }

bool isJsonArray(std::string_view text) { return SyntaxCheck(text).value() == '['; }

std::string_view jsonKindName(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "bool";
    case JsonValue::Kind::Integer:
    case JsonValue::Kind::Unsigned:
    case JsonValue::Kind::Float: return "number";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "array";
    case JsonValue::Kind::Object: return "object";
  }
  return "value";
}

const JsonValue* JsonFields::value(std::string_view name) const {
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : obj_.members)
    if (equalsIgnoreAsciiCase(k, name) && v.kind != JsonValue::Kind::Null) found = &v;
  return found;
}

Status JsonFields::string(std::string_view name, std::string& out) const {
  for (const auto& [k, v] : obj_.members) {
    if (!equalsIgnoreAsciiCase(k, name) || v.kind == JsonValue::Kind::Null) continue;
    if (v.kind != JsonValue::Kind::String) return std::unexpected(kindError(name, v, "string"));
    out = v.text;
  }
  return {};
}

Status JsonFields::int64(std::string_view name, int64_t& out) const {
  for (const auto& [k, v] : obj_.members) {
    if (!equalsIgnoreAsciiCase(k, name) || v.kind == JsonValue::Kind::Null) continue;
    if (v.kind == JsonValue::Kind::Integer) {
      out = v.integer;
    } else if (v.isNumber()) {
      std::string written = v.kind == JsonValue::Kind::Unsigned ? std::to_string(v.unsignedValue) : v.text;
      return fail("json: cannot unmarshal number " + written + " into field " + std::string(name) + " of type int64");
    } else {
      return std::unexpected(kindError(name, v, "int64"));
    }
  }
  return {};
}

Status JsonFields::number(std::string_view name, double& out) const {
  for (const auto& [k, v] : obj_.members) {
    if (!equalsIgnoreAsciiCase(k, name) || v.kind == JsonValue::Kind::Null) continue;
    if (!v.isNumber()) return std::unexpected(kindError(name, v, "float64"));
    out = v.real;
  }
  return {};
}

Status JsonFields::boolean(std::string_view name, bool& out) const {
  for (const auto& [k, v] : obj_.members) {
    if (!equalsIgnoreAsciiCase(k, name) || v.kind == JsonValue::Kind::Null) continue;
    if (v.kind != JsonValue::Kind::Bool) return std::unexpected(kindError(name, v, "bool"));
    out = v.boolean;
  }
  return {};
}

}  // namespace pricing::net
