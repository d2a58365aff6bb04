#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_message.hpp"

namespace pricing::net {

// Decoded name=value pairs: every value of a name, in the order met.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Form decoding of one component: "+" is a blank, "%XX" a byte. nullopt on a malformed escape.
std::optional<std::string> formUnescape(std::string_view s);

// Form encoding: ASCII letters, digits and "-_.~" stay, a blank becomes "+", any other byte "%XX"
// with upper-case hex digits.
std::string formEscape(std::string_view s);

// Result of reading "a=1&b=2" text: the pairs that decoded, and whether any piece was dropped
// (a piece holding ';' or a malformed escape). Empty pieces are skipped without counting as bad.
struct ParsedQuery {
  FormValues values;
  bool clean = true;
};
ParsedQuery parseQuery(std::string_view text);

// Keys in ascending byte order, values of a key in their order, pairs joined by "&".
std::string encodeQuery(const FormValues& values);

// The fields of an inbound request.
//   body:  fields of a multipart/form-data body (any method; file parts ignored; 32 MiB in-memory
//          allowance for values) or of an application/x-www-form-urlencoded body (only for POST,
//          PUT and PATCH). The media type is compared without case and parameters. A body that
//          cannot be parsed gives no fields; bad pairs of a URL-encoded body are skipped.
//   query: fields of the URL's query string, bad pairs skipped.
class RequestForm {
 public:
  static RequestForm parse(const Request& req);

  // First value among the body's fields and the query's: the body wins for a URL-encoded body,
  // the query for a multipart body. Empty text when the name is in neither.
  std::string value(std::string_view name) const;
  // The value that value() gives, moved out of the form (which then holds an empty text there).
  std::string take(std::string_view name);
  // First value of the body's fields only; empty text when absent.
  std::string bodyValue(std::string_view name) const;
  // Whether the body holds the name at least once (even with an empty value).
  bool bodyHas(std::string_view name) const;

  const FormValues& body() const { return body_; }
  const FormValues& query() const { return query_; }
  bool multipart() const { return multipart_; }

 private:
  FormValues body_;
  FormValues query_;
  bool multipart_ = false;
};

}  // namespace pricing::net
