#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/http_message.hpp"
#include "net/json_writer.hpp"

namespace pricing::handler {

// The JSON reply envelope, members in record order: code, message, and data when given (raw JSON).
void writeEnvelope(net::Response& res, int64_t code, std::string_view message,
                   std::optional<std::string_view> dataJson = std::nullopt);

// The envelope built as a map: members in name order, code, data (when given), message.
void writeMapEnvelope(net::Response& res, int64_t code, std::optional<std::string_view> dataJson,
                      std::string_view message);

// The fixed-text error body {"code":500,"message":"<prefix><text>"} with the text escaped as a JSON
// string needs (quote, backslash, control characters) and nothing else; no line feed follows.
void writeFixedError(net::Response& res, std::string_view prefix, std::string_view text);

// Sets Content-Type application/json and the body.
void writeJson(net::Response& res, std::string body);

// The configuration record in its JSON form (field names as keys, record order); nullopt when an
// amount has no JSON form, with the writer's error in `error`.
std::optional<std::string> configJson(const config::Config& cfg, std::string* error = nullptr);

// Minimal JSON string escaping for the fixed-text bodies.
std::string escapeForFixedBody(std::string_view text);

// Lenient form numbers: text that does not convert, empty included, is 0.
// Integers: optional sign and decimal digits; beyond the int64 range, the nearest limit.
int64_t parseIntLenient(std::string_view s);
// Decimals: optional sign, digits with an optional point and fraction, optional exponent;
// beyond the double range, the infinity of its sign.
double parseFloatLenient(std::string_view s);
// Strict decimal int64 (optional sign, digits, in range) or nullopt.
std::optional<int64_t> parseIntStrict(std::string_view s);

}  // namespace pricing::handler
