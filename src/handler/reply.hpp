#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/form.hpp"
#include "net/http_message.hpp"
#include "net/json_writer.hpp"

namespace pricing::handler {

// An answer of the API as the JSON encoder writes it: an object whose members follow "code" in the
// order they are added, then a line feed; status 200, Content-Type application/json. Record-built
// answers add message before data; map-built ones (members in name order) data before message.
class JsonReply {
 public:
  explicit JsonReply(int64_t code) { w_.beginObject().key("code").integer(code); }
  JsonReply& message(std::string_view text) {
    w_.key("message").string(text);
    return *this;
  }
  // Raw JSON under "data".
  JsonReply& data(std::string_view json) {
    w_.key("data").raw(json);
    return *this;
  }
  // "data" written in place by write(net::JsonWriter&), with room made first for about size bytes
  // of it: a large answer is then built once, in one buffer, instead of built and copied.
  template <class Write>
  JsonReply& dataWith(size_t size, Write write) {
    w_.reserve(w_.text().size() + size + 16);  // its key and the closing "}\n" too
    w_.key("data");
    write(w_);
    return *this;
  }
  JsonReply& integer(std::string_view key, int64_t value) {
    w_.key(key).integer(value);
    return *this;
  }
  // Ends the object; call once.
  void writeTo(net::Response& res);

 private:
  net::JsonWriter w_;
};

// The fixed-text error body {"code":500,"message":"<prefix><text>"} with the text escaped as a JSON
// string needs (quote, backslash, control characters) and nothing else; no line feed follows.
// Status 200, Content-Type application/json.
void writeFixedError(net::Response& res, std::string_view prefix, std::string_view text);

// The configuration record in its JSON form (field names as keys, record order); nullopt when an
// amount has no JSON form, with the writer's error in `error`.
std::optional<std::string> configJson(const config::Config& cfg, std::string* error = nullptr);

// Lenient form numbers: text that does not convert, empty included, is 0.
// Integers: optional sign and decimal digits; beyond the int64 range, the nearest limit.
int64_t parseIntLenient(std::string_view s);
// Decimals: optional sign, digits with an optional point and fraction, optional exponent;
// beyond the double range, the infinity of its sign.
double parseFloatLenient(std::string_view s);
// Strict decimal int64 (optional sign, digits, in range) or nullopt.
std::optional<int64_t> parseIntStrict(std::string_view s);

// The first value a query gives a parameter (empty text included); nullopt when it gives none.
std::optional<std::string> firstQueryValue(const net::FormValues& query, const char* name);

// A whole-number query parameter of at least `least`: nullopt when absent or empty (a form's empty
// box); fails with `message` when it is not one.
Result<std::optional<int64_t>> wholeQueryValue(const net::FormValues& query, const char* name, int64_t least,
                                               const std::string& message);

}  // namespace pricing::handler
