// bench-tsproxy: a TCP relay on loopback that writes down when each connection arrives and when
// its bytes pass, so that the time between two programs' requests can be measured from outside
// them. It relays bytes unchanged (TLS passes through untouched).
//
//   bench-tsproxy --log FILE --port-file FILE --relay NAME TARGET_PORT [--relay NAME TARGET_PORT ...]
//
// Each relay listens on a free 127.0.0.1 port and forwards every connection to 127.0.0.1:TARGET_PORT.
// The port file gets one line "NAME PORT" per relay once all listen (written whole, through a rename).
// When a connection ends, one line is appended to the log:
//   NAME ID accept_us first_up_us last_up_us first_down_us last_down_us close_us bytes_up bytes_down
// Times are microseconds of the monotonic clock (the same clock for every relay of this process);
// "up" is client to target, "down" is target to client; -1 when no byte passed that way.
// Ends on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

long long nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex logMu;
FILE* logFile = nullptr;
std::atomic<long long> nextID{1};

struct Relay {
  std::string name;
  unsigned short target = 0;
  int listenFd = -1;
  unsigned short port = 0;
};

int connectTarget(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void serve(const Relay& relay, int client, long long acceptUs) {
  long long id = nextID++;
  long long firstUp = -1, lastUp = -1, firstDown = -1, lastDown = -1;
  long long bytesUp = 0, bytesDown = 0;
  int upstream = connectTarget(relay.target);
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (upstream >= 0) {
    ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool upOpen = true, downOpen = true;  // client->target and target->client directions
    std::vector<char> buf(64 * 1024);
    while (upOpen || downOpen) {
      pollfd p[2] = {{client, static_cast<short>(upOpen ? POLLIN : 0), 0},
                     {upstream, static_cast<short>(downOpen ? POLLIN : 0), 0}};
      if (::poll(p, 2, 60000) <= 0) break;
      if (upOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
        if (n > 0) {
          long long t = nowUs();
          if (firstUp < 0) firstUp = t;
          lastUp = t;
          bytesUp += n;
          if (!writeAll(upstream, buf.data(), static_cast<size_t>(n))) break;
        } else {
          upOpen = false;
          ::shutdown(upstream, SHUT_WR);
          if (n < 0) break;
        }
      }
      if (downOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(upstream, buf.data(), buf.size(), 0);
        if (n > 0) {
          long long t = nowUs();
          if (firstDown < 0) firstDown = t;
          lastDown = t;
          bytesDown += n;
          if (!writeAll(client, buf.data(), static_cast<size_t>(n))) break;
        } else {
          downOpen = false;
          ::shutdown(client, SHUT_WR);
          if (n < 0) break;
        }
      }
    }
    ::close(upstream);
  }
  ::close(client);
  long long closeUs = nowUs();
  std::lock_guard lock(logMu);
  std::fprintf(logFile, "%s %lld %lld %lld %lld %lld %lld %lld %lld %lld\n", relay.name.c_str(), id, acceptUs,
               firstUp, lastUp, firstDown, lastDown, closeUs, bytesUp, bytesDown);
  std::fflush(logFile);
}

void acceptLoop(const Relay* relay) {
  for (;;) {
    int c = ::accept4(relay->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    long long t = nowUs();
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread(serve, std::cref(*relay), c, t).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string logPath, portFile;
  std::vector<Relay> relays;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--log" && i + 1 < argc) {
      logPath = argv[++i];
    } else if (a == "--port-file" && i + 1 < argc) {
      portFile = argv[++i];
    } else if (a == "--relay" && i + 2 < argc) {
      Relay r;
      r.name = argv[++i];
      r.target = static_cast<unsigned short>(std::atoi(argv[++i]));
      relays.push_back(r);
    } else {
      std::fprintf(stderr, "bench-tsproxy: bad flag %s\n", a.c_str());
      return 2;
    }
  }
  if (logPath.empty() || portFile.empty() || relays.empty()) {
    std::fprintf(stderr,
                 "usage: bench-tsproxy --log FILE --port-file FILE --relay NAME TARGET_PORT [--relay ...]\n");
    return 2;
  }
  logFile = std::fopen(logPath.c_str(), "a");
  if (!logFile) {
    std::perror("bench-tsproxy: log");
    return 1;
  }
  // SIGTERM/SIGINT are taken by a waiting thread; the others never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string ports;
  for (Relay& r : relays) {
    r.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (r.listenFd < 0 || ::bind(r.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(r.listenFd, 512) != 0 || ::getsockname(r.listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("bench-tsproxy: listen");
      return 1;
    }
    r.port = ntohs(a.sin_port);
    ports += r.name + " " + std::to_string(r.port) + "\n";
  }
  {
    std::string tmp = portFile + ".tmp";
    std::ofstream(tmp) << ports;
    if (std::rename(tmp.c_str(), portFile.c_str()) != 0) {
      std::perror("bench-tsproxy: port file");
      return 1;
    }
  }
  for (const Relay& r : relays) std::thread(acceptLoop, &r).detach();
  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::lock_guard lock(logMu);
  std::fflush(logFile);
  return 0;
}
