// bench-read-client: times GET requests against the service over one keep-alive connection on
// loopback, one request at a time (the next is sent once the whole answer is in).
//
// The paths given are asked in turn, round robin, requests times in all (or as many as fit in
// --seconds, at least 10), after warmup untimed ones. An answer counts as ok when its status is 200
// and, with --json, its body starts with the envelope of a success ({"code":200). Bodies may come
// with a Content-Length, chunked, or up to the close. A 404 answer to the first request ends the
// run at once with served=0 (a route the build does not have). Prints one line:
//   served=1 requests=N ok=N bad=N first_bad=STATUS:BODY mean_us=M p50_us=P p90_us=Q p99_us=R max_us=X
//   bytes_per_answer=B
//
// usage: bench-read-client --port N [--requests 1000] [--seconds S] [--warmup 20] [--json] [--save FILE]
//                          [--write PATH --write-body JSON] PATH...
//        (--save writes the body of the last answer to FILE; --write posts the JSON body to PATH,
//        untimed, before each timed request: each then follows a change of the database)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kProgram = "bench-read-client";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), std::strerror(errno));
  std::exit(1);
}

class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() { drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  struct Answer {
    int status = 0;
    std::string body;
  };

  // One request, its whole answer; reconnects once when a kept connection turns out closed.
  Answer get(const std::string& path) {
    return ask("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n");
  }
  Answer postJson(const std::string& path, const std::string& body) {
    return ask("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  }

 private:
  Answer ask(const std::string& req) {
    for (int attempt = 0;; ++attempt) {
      const bool reused = fd_ >= 0;
      if (!reused) open();
      if (sendAll(req)) {
        Answer a;
        if (readAnswer(a)) return a;
      }
      drop();
      if (!reused || attempt > 0) die(req.substr(0, req.find('\r')) + ": no answer");
    }
  }

  void open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) die("socket");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    buf_.clear();
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  bool sendAll(const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool readMore() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // Until the buffer holds at least n bytes.
  bool need(size_t n) {
    while (buf_.size() < n) {
      if (!readMore()) return false;
    }
    return true;
  }
  // A line ending in CRLF at the front of the buffer, taken off it (without the CRLF).
  bool takeLine(std::string& line) {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (!readMore()) return false;
    }
    line = buf_.substr(0, eol);
    buf_.erase(0, eol + 2);
    return true;
  }
  bool readAnswer(Answer& a) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return false;
    }
    const std::string header = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (header.size() < 12 || header.compare(0, 5, "HTTP/") != 0) return false;
    a.status = std::atoi(header.c_str() + 9);
    long long length = -1;
    bool chunked = false, close = false;
    for (size_t pos = header.find("\r\n") + 2; pos < header.size();) {
      size_t eol = header.find("\r\n", pos);
      const char* h = header.c_str() + pos;
      if (strncasecmp(h, "content-length:", 15) == 0) length = std::atoll(h + 15);
      const std::string line = header.substr(pos, eol - pos);
      if (strncasecmp(h, "transfer-encoding:", 18) == 0 && line.find("chunked") != std::string::npos) chunked = true;
      if (strncasecmp(h, "connection:", 11) == 0 && line.find("close") != std::string::npos) close = true;
      pos = eol + 2;
    }
    if (chunked) {
      for (;;) {
        std::string line;
        if (!takeLine(line)) return false;
        const size_t n = std::strtoul(line.c_str(), nullptr, 16);
        if (!need(n + 2)) return false;
        a.body.append(buf_, 0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;  // no trailers are sent
      }
    } else if (length >= 0) {
      if (!need(static_cast<size_t>(length))) return false;
      a.body = buf_.substr(0, static_cast<size_t>(length));
      buf_.erase(0, static_cast<size_t>(length));
    } else {
      while (readMore()) {
      }
      a.body = std::move(buf_);
      close = true;
    }
    if (close) drop();
    return true;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  long requests = 1000, warmup = 20;
  double seconds = 0;
  bool json = false;
  std::string save, writePath, writeBody;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--json") json = true;
    else if (k == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (k == "--requests" && i + 1 < argc) requests = std::atol(argv[++i]);
    else if (k == "--warmup" && i + 1 < argc) warmup = std::atol(argv[++i]);
    else if (k == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (k == "--save" && i + 1 < argc) save = argv[++i];
    else if (k == "--write" && i + 1 < argc) writePath = argv[++i];
    else if (k == "--write-body" && i + 1 < argc) writeBody = argv[++i];
    else if (!k.empty() && k[0] == '/') paths.push_back(k);
    else paths.clear(), i = argc;
  }
  if (port <= 0 || requests < 1 || warmup < 0 || paths.empty()) {
    std::fprintf(stderr,
                 "usage: %s --port N [--requests 1000] [--seconds S] [--warmup 20] [--json] [--save FILE] "
                 "[--write PATH --write-body JSON] PATH...\n",
                 kProgram);
    return 2;
  }
  Connection conn(port);
  using clock = std::chrono::steady_clock;
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(requests));
  long ok = 0, bad = 0;
  double bytes = 0;
  std::string firstBad, last;
  std::optional<clock::time_point> until;
  for (long i = 0; i < warmup + requests; ++i) {
    const std::string& path = paths[static_cast<size_t>(i) % paths.size()];
    if (!writePath.empty()) {
      Connection::Answer w = conn.postJson(writePath, writeBody);
      if (w.status != 200 || !w.body.starts_with("{\"code\":200")) {
        std::fprintf(stderr, "%s: POST %s: %d %s\n", kProgram, writePath.c_str(), w.status, w.body.c_str());
        return 1;
      }
    }
    const auto t0 = clock::now();
    if (i == warmup && seconds > 0)
      until = t0 + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    if (until && t0 > *until && lat.size() >= 10) break;
    Connection::Answer a = conn.get(path);
    const auto t1 = clock::now();
    if (i == 0 && a.status == 404) {
      std::printf("served=0 status=404\n");
      return 0;
    }
    if (i < warmup) continue;
    lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bytes += static_cast<double>(a.body.size());
    if (a.status == 200 && (!json || a.body.starts_with("{\"code\":200"))) {
      ++ok;
    } else if (bad++ == 0) {
      firstBad = std::to_string(a.status) + ":" + a.body.substr(0, 80);
      std::replace(firstBad.begin(), firstBad.end(), ' ', '_');
      std::replace(firstBad.begin(), firstBad.end(), '\n', '_');
    }
    last = std::move(a.body);
  }
  if (!save.empty()) {
    FILE* f = std::fopen(save.c_str(), "wb");
    if (!f || std::fwrite(last.data(), 1, last.size(), f) != last.size() || std::fclose(f) != 0) die(save);
  }
  double sum = 0;
  for (double v : lat) sum += v;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(lat.size() - 1) + 0.5);
    return lat[std::min(i, lat.size() - 1)];
  };
  const double n = static_cast<double>(lat.size());
  std::printf("served=1 requests=%zu ok=%ld bad=%ld first_bad=%s mean_us=%.0f p50_us=%.0f p90_us=%.0f p99_us=%.0f "
              "max_us=%.0f bytes_per_answer=%.0f\n",
              lat.size(), ok, bad, firstBad.empty() ? "-" : firstBad.c_str(), sum / n, pct(50), pct(90), pct(99),
              lat.back(), bytes / n);
  return 0;
}
