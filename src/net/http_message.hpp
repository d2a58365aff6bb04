#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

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
  // The authority ("host:port") of a target in absolute form ("http://host:port/path"), which
  // names the host in place of the Host field; nullopt for the usual "/path" form.
  std::optional<std::string> authority;
  Headers headers;
  std::string body;  // read whole

  // Whether the client has left: it closed its connection (or the connection was reset) after
  // sending the request, so an answer would reach nobody. Set by the server for a handler it runs on
  // a worker; callable from any thread, at any time while the handler runs, and once true it stays
  // true. Empty where nothing watches the connection (a handler on the network thread, a test's own
  // request): the client then counts as present. A client that only ends its sending side after the
  // request (a half-close) looks the same as one that left, and counts as gone.
  std::function<bool()> clientGone;
  bool clientHasGone() const { return clientGone && clientGone(); }
};

// The rest of a body too large to hold at once, handed over piece by piece. The server calls it on
// a worker thread, never on a network thread and never twice at once, and asks for the next piece
// only once the one before is written to the socket, so a reader that is slow holds up the source
// instead of filling memory. Each call sets piece (given empty) to the next bytes and returns true
// when more follow, false when that piece was the last. An error ends the answer short of its end
// (the connection closes without the body's terminator, so the client sees an incomplete body)
// and is logged. The server drops the source unfinished when the client goes away or it stops.
using BodySource = std::function<Result<bool>(std::string& piece)>;

// What a handler writes. Status 200 unless set.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body goes on after `body` with the source's pieces: chunked for an HTTP/1.1
  // client, until the connection closes for HTTP/1.0 (no Content-Length either way). A handler
  // that fills `body` with the first part can still answer a failure before anything is sent.
  BodySource more;
};

// The plain-text error form: text/plain with nosniff, any Content-Length dropped, message + "\n".
void writePlainError(Response& res, std::string_view message, int status);

}  // namespace pricing::net
