// bench-startup: how long a program takes from exec until its port accepts connections.
//
//   bench-startup --program PATH --dir DIR --port P [--runs 10] [--fresh]
//       Starts PATH with DIR as working directory (its config must name port P), connects to
//       127.0.0.1:P every millisecond until a connection is accepted, then stops it with SIGTERM
//       and waits for it. --fresh removes DIR/data before each start (a first start: the database
//       is created). Prints: runs=N median_ms=.. min_ms=.. max_ms=..
//   bench-startup --program PATH --dir DIR --until-exit [--runs 10]
//       Starts PATH in DIR and waits for it to exit by itself (for example in a directory without a
//       config, where the program stops at once: the cost of loading it and of its first steps).
//   bench-startup --floor [--runs 10]
//       The floor: fork, exec /bin/true and wait for it to exit. Same output.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double msSince(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

bool accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::string& program, const std::string& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!dir.empty()) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      int out = ::open("stdout.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open("stderr.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) ::dup2(out, 1);
      if (err >= 0) ::dup2(err, 2);
    }
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void report(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) {
    std::printf("runs=0\n");
    return;
  }
  double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("runs=%zu median_ms=%.3f min_ms=%.3f max_ms=%.3f\n", v.size(), median, v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::string program, dir;
  unsigned short port = 0;
  int runs = 10;
  bool fresh = false, floor = false, untilExit = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bench-startup: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--program") program = next();
    else if (a == "--dir") dir = next();
    else if (a == "--port") port = static_cast<unsigned short>(std::atoi(next().c_str()));
    else if (a == "--runs") runs = std::atoi(next().c_str());
    else if (a == "--fresh") fresh = true;
    else if (a == "--floor") floor = true;
    else if (a == "--until-exit") untilExit = true;
    else {
      std::fprintf(stderr, "bench-startup: unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  std::vector<double> times;
  if (floor || untilExit) {
    if (untilExit && (program.empty() || dir.empty())) {
      std::fprintf(stderr, "bench-startup: --until-exit needs --program and --dir\n");
      return 2;
    }
    for (int r = 0; r < runs; ++r) {
      auto t0 = clock_type::now();
      pid_t pid = floor ? spawn("/bin/true", "") : spawn(program, dir);
      int status = 0;
      ::waitpid(pid, &status, 0);
      times.push_back(msSince(t0));
    }
    report(times);
    return 0;
  }
  if (program.empty() || dir.empty() || port == 0) {
    std::fprintf(stderr,
                 "usage: bench-startup --program PATH --dir DIR (--port P [--fresh] | --until-exit) [--runs 10]\n"
                 "       bench-startup --floor [--runs 10]\n");
    return 2;
  }
  for (int r = 0; r < runs; ++r) {
    if (fresh) {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(dir) / "data", ec);
    }
    auto t0 = clock_type::now();
    pid_t pid = spawn(program, dir);
    bool up = false;
    while (msSince(t0) < 10000) {
      if (accepts(port)) {
        up = true;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double ms = msSince(t0);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (!up) {
      std::fprintf(stderr, "bench-startup: the program did not accept connections (run %d)\n", r + 1);
      return 1;
    }
    times.push_back(ms);
  }
  report(times);
  return 0;
}
