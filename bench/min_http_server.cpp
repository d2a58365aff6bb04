// bench-min-http: the floor under the one-connection registration latency.
//
// The least an HTTP server can do per registration on this machine: one thread, blocking reads,
// no event loop, no log, no parsing beyond finding the end of the request. Each request gets the
// insert loop's INSERT in autocommit mode (the service's schema script and statement) and a
// fixed-shape JSON reply carrying the new row id. Timed by the same wrk run as the service, it shows
// what the client and the loopback round trip cost before the service does anything of its own.
//
// usage: bench-min-http --db PATH --port N    (serves one connection at a time until killed)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_insert.hpp"

namespace {

constexpr const char* kProgram = "bench-min-http";

// Reads more bytes into buf; false when the peer is gone.
bool readMore(int fd, std::string& buf) {
  char chunk[4096];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// Takes one request (header and Content-Length body) off the front of buf; false when the peer is gone.
bool takeRequest(int fd, std::string& buf) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf)) return false;
  }
  size_t length = 0;
  std::string header = buf.substr(0, end);
  for (size_t pos = 0; pos < header.size();) {
    size_t eol = header.find("\r\n", pos);
    if (eol == std::string::npos) eol = header.size();
    if (eol - pos > 15 && strncasecmp(header.c_str() + pos, "content-length:", 15) == 0)
      length = std::strtoul(header.c_str() + pos + 15, nullptr, 10);
    pos = eol + 2;
  }
  while (buf.size() < end + 4 + length) {
    if (!readMore(fd, buf)) return false;
  }
  buf.erase(0, end + 4 + length);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--db") == 0) {
      path = argv[i + 1];
    } else if (std::strcmp(argv[i], "--port") == 0) {
      port = std::atoi(argv[i + 1]);
    } else {
      port = 0;
      break;
    }
  }
  if (path.empty() || port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: bench-min-http --db PATH --port N\n");
    return 2;
  }

  bench::InsertTarget target(kProgram, path);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    bench::die(kProgram, "socket", nullptr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0)
    bench::die(kProgram, "listen", nullptr);

  long long n = 0;
  for (;;) {
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf;
    while (takeRequest(conn, buf)) {
      sqlite3_int64 id = target.insert("MINHTTP-" + std::to_string(n++));
      std::string body = "{\"code\":200,\"message\":\"success\",\"id\":" + std::to_string(id) + "}\n";
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
    }
    ::close(conn);
  }
}
