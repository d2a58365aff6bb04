/*
 * Turns the body of a POST, and a required integer inside it, into values a handler can use, or
 * into an error text it can send on as its 400 message.
 */
#include "handler/json_body.hpp"

#include "common/text.hpp"

namespace pricing::handler {

Result<net::JsonValue> jsonObjectBody(const net::Request& req) {
  std::string type = req.headers.value("Content-Type");
  // Without a ';' find gives npos, and substr then keeps the whole text.
  std::string_view media = trimBlanks(std::string_view(type).substr(0, type.find(';')));
  if (!equalsIgnoreAsciiCase(media, "application/json"))
    return pricing::fail("Content-Type: must be application/json, not \"" + std::string(media) + "\"");
  auto parsed = net::parseJson(req.body);
  if (!parsed) return pricing::fail("body: not JSON: " + parsed.error().message());
  if (parsed->kind != net::JsonValue::Kind::Object)
    return pricing::fail("body: a JSON object is needed, not " + std::string(net::jsonKindName(*parsed)));
  return std::move(*parsed);
}

Result<int64_t> requiredInteger(const net::JsonValue& obj, const std::string& name) {
  net::JsonFields fields(obj);
  // The reader's int64 lets an absent member pass, so absence is checked first; otherwise it would
  // read as 0.
  if (fields.value(name) == nullptr) return pricing::fail(name + ": missing");
  int64_t v = 0;
  if (auto st = fields.int64(name, v); !st) return pricing::fail(name + ": not an integer");
  return v;
}

}  // namespace pricing::handler
