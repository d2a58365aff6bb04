#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pricing::net {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // First value of the field, or nullopt when absent.
  std::optional<std::string> get(std::string_view name) const;
  // Empty text when absent.
  std::string value(std::string_view name) const { return get(name).value_or(std::string()); }
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// An inbound request as the handlers see it: no sockets, no Beast types.
struct Request {
  std::string method;    // exactly as sent, any case
  std::string target;    // request target as sent
  std::string path;      // decoded path, without the query
  std::string rawQuery;  // text after the first '?', without the fragment
  Headers headers;
  std::string body;  // read whole
};

// What a handler writes. Status 200 unless set.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// The plain-text error form: text/plain with nosniff, any Content-Length dropped, message + "\n".
void writePlainError(Response& res, std::string_view message, int status);

}  // namespace pricing::net
