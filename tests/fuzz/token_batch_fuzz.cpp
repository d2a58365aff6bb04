// The BatchAddTokens body decoder on any text.
//
// Input: the request body, whole.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "handler/token_handler.hpp"
#include "net/json_reader.hpp"
#include "net/json_writer.hpp"

using pricing::handler::TokenInput;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto tokens = pricing::handler::decodeTokenInputs(body);
  const auto first = pricing::net::parseFirstJson(body);
  if (!tokens) {
    FUZZ_CHECK(!tokens.error().message().empty());
    return 0;
  }
  // A decoded list comes from a first value that is null or an array with one entry per item.
  FUZZ_CHECK(first.has_value());
  using Kind = pricing::net::JsonValue::Kind;
  FUZZ_CHECK(first->kind == Kind::Null || first->kind == Kind::Array);
  FUZZ_CHECK(tokens->size() == (first->kind == Kind::Null ? 0 : first->items.size()));

  // The list written back as a client would send it decodes to the same list.
  pricing::net::JsonWriter w;
  w.beginArray();
  for (const TokenInput& t : *tokens) w.beginObject().key("username").string(t.Username).key("token").string(t.Token).endObject();
  w.endArray();
  const auto again = pricing::handler::decodeTokenInputs(w.text());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->size() == tokens->size());
  for (size_t i = 0; i < tokens->size(); ++i) {
    FUZZ_CHECK((*again)[i].Username == (*tokens)[i].Username);
    FUZZ_CHECK((*again)[i].Token == (*tokens)[i].Token);
  }
  return 0;
}
