/*
 * A small HTTP/1.1 client over raw loopback sockets, in two forms: httpRequest for one exchange
 * per connection, and HttpConnection for several on one. Both collect received bytes and run parse
 * over everything gathered so far until it reports a complete answer. HttpConnection keeps the
 * bytes beyond that answer in pending_ for the next call. Waiting is bounded by a deadline fixed
 * at the start of reading, so a peer that trickles bytes cannot extend it.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace pricing::testing {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Parses what arrived; returns true once a complete answer is there, and then sets `used` to its
// length in r.raw (when given).
bool parse(RawResponse& r, size_t* used = nullptr) {
  // This runs again from the start after each read, so it must not build on the previous attempt:
  // headers are cleared and the body is assigned, not appended.
  auto headEnd = r.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::string head = r.raw.substr(0, headEnd);
  r.headers.clear();
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // The shortest accepted line is like "HTTP/1.1 200": 12 characters, with the status starting at
  // offset 9.
  if (statusLine.size() < 12) return false;
  r.status = std::atoi(statusLine.c_str() + 9);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  std::string rest = r.raw.substr(headEnd + 4);
  if (r.status >= 100 && r.status < 200) {  // "100 Continue" and the like carry no body
    r.body.clear();
    // An interim answer ends with its head, so next() hands it out by itself and the final answer
    // comes with the following call.
    if (used) *used = headEnd + 4;
    return true;
  }
  std::string len = r.header("Content-Length");
  if (!len.empty()) {
    size_t n = std::strtoul(len.c_str(), nullptr, 10);
    if (rest.size() < n) return false;
    r.body = rest.substr(0, n);
    // The length counts from the start of r.raw: head, the 4 bytes of the blank line, then the
    // body. Bytes past it belong to the next answer.
    if (used) *used = headEnd + 4 + n;
    return true;
  }
  if (iequals(r.header("Transfer-Encoding"), "chunked")) {
    std::string body;
    size_t p = 0;
    for (;;) {
      // For "5", CRLF, "hello", CRLF, "0", CRLF, CRLF: the first size line ends at e = 1 and n =
      // 5, so the data starts at 3 and p moves to 10, past the CRLF that closes the chunk.
      auto e = rest.find("\r\n", p);
      if (e == std::string::npos) return false;
      size_t n = std::strtoul(rest.substr(p, e - p).c_str(), nullptr, 16);
      if (n == 0) break;
      if (rest.size() < e + 2 + n) return false;
      body += rest.substr(e + 2, n);
      p = e + 2 + n + 2;
    }
    r.body = body;
    // p still points at the zero size line, so without trailers the CRLF ending that line is the
    // first half of the match.
    size_t trailerEnd = rest.find("\r\n\r\n", p);  // the empty line after the last chunk
    if (trailerEnd == std::string::npos) return false;
    if (used) *used = headEnd + 4 + trailerEnd + 4;
    return true;
  }
  // With neither a length nor chunks only the peer's close ends the body, so the answer is never
  // reported complete here; the callers that read to the close use the status and body already
  // filled in.
  r.body = rest;
  return false;  // read to the end of the connection
}

}  // namespace

std::string RawResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// Tells a header sent with an empty value from one that is absent; header() returns an empty
// string for both.
bool RawResponse::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return true;
  return false;
}

bool RawResponse::hasCorsHeader() const {
  for (const auto& [name, value] : headers)
    if (name.size() >= 15 && strncasecmp(name.c_str(), "Access-Control-", 15) == 0) return true;
  return false;
}

RawResponse httpRequest(unsigned short port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                        std::chrono::milliseconds limit) {
  RawResponse r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    // A failed send only stops the sending: the peer may have answered before taking the whole
    // request, so the reading below still runs.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so a passed deadline has to stop the
    // loop first.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      parse(r);
      r.ok = r.status != 0;
      break;
    }
    r.raw.append(buf, static_cast<size_t>(n));
    if (parse(r)) {
      r.ok = true;
      break;
    }
  }
  ::close(fd);
  return r;
}

HttpConnection::HttpConnection(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // The value -1 marks "not connected" for the other methods, which then fail or do nothing.
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  // Reports false without a connection even when there was nothing to send.
  return fd_ >= 0;
}

// Appends one read to pending_. False can mean no connection, time run out or the end of the
// stream; callers that care tell the last one by eof_, which a receive error sets too.
bool HttpConnection::readMore(std::chrono::milliseconds left) {
  if (fd_ < 0 || eof_ || left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

RawResponse HttpConnection::next(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered bytes are tried before the socket, so an answer that came along with the previous
    // one is returned without waiting. On a timeout pending_ stays as it was and a later call can
    // complete the answer.
    RawResponse r;
    r.raw = pending_;
    size_t used = 0;
    if (parse(r, &used)) {
      r.raw.resize(used);
      pending_.erase(0, used);
      r.ok = true;
      return r;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!readMore(left)) return RawResponse{};
  }
}

RawResponse HttpConnection::untilClosed(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The read that meets the end also returns false, so only a false without eof_ is a timeout.
    if (!readMore(left) && !eof_) return RawResponse{};
  }
  RawResponse r;
  r.raw = std::move(pending_);
  pending_.clear();
  parse(r);
  r.ok = r.status != 0;
  return r;
}

bool HttpConnection::closedWithin(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!readMore(left) && !eof_) return false;
  }
  // Bytes left over from earlier reads count as well, so answers must be taken with next() before
  // this can be true.
  return pending_.empty();
}

void HttpConnection::endSending() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void HttpConnection::reset() {
  if (fd_ < 0) return;
  // A zero linger time makes the close send a reset.
  linger now{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd_);
  // Keeps the destructor from closing the descriptor a second time, when its number may already
  // belong to another file.
  fd_ = -1;
}

RawResponse postForm(unsigned short port, const std::string& target, const std::string& formBody,
                     const std::string& method) {
  return httpRequest(port, method, target, {{"Content-Type", "application/x-www-form-urlencoded"}}, formBody);
}

}  // namespace pricing::testing
