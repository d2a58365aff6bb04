/*
 * Keeps header fields in a flat list scanned from the front, and builds the plain-text error
 * answer on its remove and set.
 */
#include "net/http_message.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace pricing::net {

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalsIgnoreAsciiCase(k, name)) return v;
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string value) {
  // Clears duplicates in any case first; the new field goes last, so setting A in A, B gives B, A.
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreAsciiCase(f.first, name); });
}

void writePlainError(Response& res, std::string_view message, int status) {
  // A length set for an earlier body would not match the message assigned below.
  res.headers.remove("Content-Length");
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body.assign(message);
  res.body += '\n';
}

}  // namespace pricing::net
