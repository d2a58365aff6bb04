#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace pricing::net {

// A parsed JSON value that keeps what the decoders below need and a general-purpose DOM drops:
// members in document order (duplicates included), and whether a number was written as an
// integer.
struct JsonValue {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  // Defaulted after the class, once JsonValue is complete: an implicit one would have clang
  // instantiate std::pair<std::string, JsonValue> (in members) while JsonValue is still
  // incomplete, which the standard library does not allow and libstdc++ rejects under clang.
  JsonValue();

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;    // Kind::Integer
  uint64_t unsignedValue = 0;  // Kind::Unsigned: above the int64 range
  double real = 0;        // Kind::Float (and the value of any number)
  std::string text;       // Kind::String; for numbers, the text as written
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  bool isNumber() const { return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float; }
};

inline JsonValue::JsonValue() = default;

// The whole input must be exactly one JSON value (blanks around it allowed).
Result<JsonValue> parseJson(std::string_view text);
// Reads the first JSON value of the input; whatever follows it is not looked at.
Result<JsonValue> parseFirstJson(std::string_view text);
// Whether parseJson would give an array for the text (same syntax, same depth limit), found
// without building the value: for stored JSON that an answer passes on as it is.
bool isJsonArray(std::string_view text);

// Strict typed reading of an object into record fields, as a decoder that fills a record would:
// a member belongs to a field when the names are equal without regard to ASCII case (the records
// read here have no two fields that differ only in case); members are applied in document order,
// so a later one overwrites an earlier one; null leaves the field as it was; a value of the wrong
// kind is an error naming the field.
class JsonFields {
 public:
  // obj must be an object (or null: nothing is read).
  explicit JsonFields(const JsonValue& obj) : obj_(obj) {}
  // Each getter applies every member that maps to `name`, in order; fails on a wrong kind.
  Status string(std::string_view name, std::string& out) const;
  Status int64(std::string_view name, int64_t& out) const;  // integers only: no fraction, no exponent
  Status number(std::string_view name, double& out) const;
  Status boolean(std::string_view name, bool& out) const;
  // The last non-null member that maps to `name`, or nullptr.
  const JsonValue* value(std::string_view name) const;

 private:
  const JsonValue& obj_;
};

// Text of a value's kind for error messages: "string", "number", "object", ...
std::string_view jsonKindName(const JsonValue& v);

}  // namespace pricing::net
