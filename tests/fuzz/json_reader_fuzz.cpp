// parseJson, parseFirstJson and JsonFields on any text.
//
// Input: the JSON text, whole. The DOM we build is compared with nlohmann's own, and the typed
// getters with a plain reading of the members.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "net/json_reader.hpp"

namespace {

using pricing::net::JsonFields;
using pricing::net::JsonValue;
using Kind = JsonValue::Kind;

// Recursively compares our tree with nlohmann's for the same text. The kind on our side picks the
// case, and their value must be of the matching kind before its content is read.
bool sameValue(const JsonValue& ours, const nlohmann::json& theirs) {
  switch (ours.kind) {
    case Kind::Null: return theirs.is_null();
    case Kind::Bool: return theirs.is_boolean() && theirs.get<bool>() == ours.boolean;
    case Kind::Integer:
      // nlohmann stores a non-negative literal such as 5 as unsigned, so it is compared in
      // uint64_t. The sign test comes first because -1 cast to uint64_t would equal
      // 18446744073709551615.
      if (theirs.is_number_unsigned()) return ours.integer >= 0 && theirs.get<uint64_t>() == static_cast<uint64_t>(ours.integer);
      return theirs.is_number_integer() && theirs.get<int64_t>() == ours.integer;
    case Kind::Unsigned: return theirs.is_number_unsigned() && theirs.get<uint64_t>() == ours.unsignedValue;
    case Kind::Float: {
      if (!theirs.is_number_float()) return false;
      double d = theirs.get<double>();
      // NaN differs from itself, so two NaNs count as equal here.
      return d == ours.real || (d != d && ours.real != ours.real);
    }
    case Kind::String: return theirs.is_string() && theirs.get_ref<const std::string&>() == ours.text;
    case Kind::Array:
      // The sizes must match before the loop, since indexing a const nlohmann array past its end
      // is undefined.
      if (!theirs.is_array() || theirs.size() != ours.items.size()) return false;
      for (size_t i = 0; i < ours.items.size(); ++i)
        if (!sameValue(ours.items[i], theirs[i])) return false;
      return true;
    case Kind::Object: {
      // nlohmann keeps the last of repeated names; we keep them all, in order.
      if (!theirs.is_object()) return false;
      size_t distinct = 0;
      for (size_t i = 0; i < ours.members.size(); ++i) {
        const auto& [name, value] = ours.members[i];
        // Only the last occurrence of a name is compared. For {"a":1,"b":2,"a":3} the first "a" is
        // skipped, and "b" and the second "a" make distinct 2, which is nlohmann's size.
        bool last = true;
        for (size_t k = i + 1; k < ours.members.size(); ++k) last = last && ours.members[k].first != name;
        if (!last) continue;
        ++distinct;
        auto it = theirs.find(name);
        if (it == theirs.end() || !sameValue(value, *it)) return false;
      }
      // Catches names present only on nlohmann's side, which the loop over our members can't see.
      return distinct == theirs.size();
    }
  }
  return false;
}

// Stricter than sameValue: member order and repeated names must match too, and the scalar fields
// are compared whatever the kind, except real, which counts only for Float.
bool sameDom(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.integer != b.integer || a.unsignedValue != b.unsignedValue ||
      a.text != b.text || a.items.size() != b.items.size() || a.members.size() != b.members.size())
    return false;
  if (a.kind == Kind::Float && !(a.real == b.real || (a.real != a.real && b.real != b.real))) return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!sameDom(a.items[i], b.items[i])) return false;
  for (size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].first != b.members[i].first || !sameDom(a.members[i].second, b.members[i].second)) return false;
  return true;
}

// Every getter against a direct reading of the members named `name` (without regard to case).
void checkFields(const JsonValue& obj, const std::string& name) {
  // Stays null when no non-null member matches. The flags then stay true, so each getter below
  // must succeed and leave its preset value alone.
  const JsonValue* last = nullptr;
  bool allStrings = true, allIntegers = true, allNumbers = true, allBools = true;
  for (const auto& [k, v] : obj.members) {
    if (!pricing::fuzz::sameIgnoringCase(k, name) || v.kind == Kind::Null) continue;
    last = &v;
    allStrings = allStrings && v.kind == Kind::String;
    allIntegers = allIntegers && v.kind == Kind::Integer;
    allNumbers = allNumbers && v.isNumber();
    allBools = allBools && v.kind == Kind::Bool;
  }
  const JsonFields f(obj);
  // Compares addresses, so value() must return a pointer into obj itself, to the last non-null
  // match.
  FUZZ_CHECK(f.value(name) == last);

  std::string s = "unchanged";
  auto st = f.string(name, s);
  FUZZ_CHECK(st.has_value() == allStrings);
  if (st) FUZZ_CHECK(s == (last ? last->text : "unchanged"));
  if (!st) FUZZ_CHECK(st.error().message().starts_with("json: cannot unmarshal "));

  // One matching member of another kind makes the getter fail, even if the last one is an Integer;
  // Kind::Unsigned counts as another kind here.
  int64_t i = -77;
  auto it = f.int64(name, i);
  FUZZ_CHECK(it.has_value() == allIntegers);
  if (it) FUZZ_CHECK(i == (last ? last->integer : -77));

  double d = -77.5;
  auto dt = f.number(name, d);
  FUZZ_CHECK(dt.has_value() == allNumbers);
  // The expected value is read from real for every kind that isNumber() accepts, not just Float.
  if (dt && last) FUZZ_CHECK(d == last->real || (d != d && last->real != last->real));
  if (dt && !last) FUZZ_CHECK(d == -77.5);

  bool b = true;
  auto bt = f.boolean(name, b);
  FUZZ_CHECK(bt.has_value() == allBools);
  if (bt) FUZZ_CHECK(b == (last ? last->boolean : true));
}

// Visits objects at depths 0 to 3 and doesn't enter arrays. The cap bounds the work, as each
// member name triggers two scans of all members.
void checkObject(const JsonValue& obj, int depth) {
  if (obj.kind != Kind::Object || depth > 3) return;
  for (const auto& [k, v] : obj.members) {
    checkFields(obj, k);
    std::string flipped = k;
    for (char& c : flipped) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // With the ASCII case swapped, "Name" becomes "nAME" and must still select the same members.
    checkFields(obj, flipped);
    checkObject(v, depth + 1);
  }
  checkFields(obj, "no such member");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = pricing::net::parseJson(text);
  const auto first = pricing::net::parseFirstJson(text);

  // Our reader refuses nesting beyond 10000 levels; shorter inputs can't reach it, and then it
  // must accept exactly what nlohmann accepts.
  if (size < 10000) FUZZ_CHECK(whole.has_value() == nlohmann::json::accept(text));
  if (whole) {
    // parse throws on text it rejects, so this relies on our reader having accepted the text.
    FUZZ_CHECK(sameValue(*whole, nlohmann::json::parse(text)));
    FUZZ_CHECK(first.has_value());
    FUZZ_CHECK(sameDom(*whole, *first));
    checkObject(*whole, 0);
  } else {
    FUZZ_CHECK(!whole.error().message().empty());
  }
  // Runs even when the whole text was refused, so a tree that only parseFirstJson yields has its
  // getters checked too.
  if (first) checkObject(*first, 0);
  return 0;
}
