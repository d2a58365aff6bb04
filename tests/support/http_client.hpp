#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace pricing::testing {

// An HTTP answer exactly as it came over the wire.
struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;
  bool ok = false;  // false when no complete answer arrived
  std::string header(const std::string& name) const;  // first value, case-insensitive; empty if none
  bool hasHeader(const std::string& name) const;
  // Whether any Access-Control-* header came (a page of another site could read the answer).
  bool hasCorsHeader() const;
};

// One request on a new loopback connection ("Connection: close"), with a time limit.
// `headers` are sent as given; Content-Length is added when the body is not empty.
RawResponse httpRequest(unsigned short port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// One kept-alive loopback connection on which the test writes raw bytes and reads the answers one
// by one, in the order they come (several may arrive in one read).
class HttpConnection {
 public:
  explicit HttpConnection(unsigned short port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // The next complete answer; ok is false when none arrives within the limit.
  RawResponse next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // An answer whose body ends with the connection (an HTTP/1.0 one without a length): what arrives
  // until the peer closes; ok is false when it does not close within the limit.
  RawResponse untilClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the peer ends the connection within the limit, with no further bytes first.
  bool closedWithin(std::chrono::milliseconds limit);
  // Ends the sending side only (a half-close); answers can still be read.
  void endSending();
  // Leaves at once with a reset instead of an orderly close.
  void reset();

 private:
  bool readMore(std::chrono::milliseconds left);
  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;  // bytes received and not yet handed out
};

// Shorthands for forms.
RawResponse postForm(unsigned short port, const std::string& target, const std::string& formBody,
                     const std::string& method = "POST");

}  // namespace pricing::testing
