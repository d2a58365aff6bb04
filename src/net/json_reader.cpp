#include "net/json_reader.hpp"

#include <limits>
#include <nlohmann/json.hpp>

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

Error kindError(std::string_view name, const JsonValue& v, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(jsonKindName(v)) + " into field " + std::string(name) +
               " of type " + std::string(want));
}

}  // namespace

Result<JsonValue> parseJson(std::string_view text) { return parseWith(text, true); }
Result<JsonValue> parseFirstJson(std::string_view text) { return parseWith(text, false); }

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
