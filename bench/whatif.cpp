// bench-whatif: the what-if of a margin change over the whole stock, timed in-process on a given file
// through the route handler (body parsing, the pages of books with their newest listings, the
// decision for each book, the answer), with the process's memory read around the runs.
//
// Each run posts {"filter":{},"set":{"minPrice":12.5}}; --runs runs with the default settings, then
// as many with the guard rails on (max_drop_percent 30, max_rise_percent 50, outlier_percent 50),
// which also weigh every listing of each record. The peak of the process's resident memory is set
// back to the present one before the first run, so that the growth printed is the runs' own.
//
// Prints one line: books=N runs=N p50_s=.. min_s=.. max_s=.. cpu_p50_s=.. guards_p50_s=..
//   guards_cpu_p50_s=.. rss_before_kib=N peak_kib=N growth_kib=N matched=N with_listings=N changed=N held=N
// The CPU time (user and system) of a run says what it costs on a machine that others share, where
// the time it takes also says how busy the machine was.
//
// usage: bench-whatif --db PATH [--runs 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "database/db.hpp"
#include "handler/whatif_handler.hpp"
#include "repository/goods_repository.hpp"

namespace {

constexpr const char* kProgram = "bench-whatif";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
  std::exit(1);
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// The number after "name": in the answer.
std::string member(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "?";
  const size_t start = at + key.size();
  return body.substr(start, body.find_first_of(",}", start) - start);
}

using Clock = std::chrono::steady_clock;

// The process's CPU time so far, user and system, in seconds.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Runs {
  std::vector<double> seconds, cpu;  // each sorted
};

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--db" && i + 1 < argc) path = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else die("usage: bench-whatif --db PATH [--runs 5]");
  }
  if (path.empty() || runs < 1) die("usage: bench-whatif --db PATH [--runs 5]");

  auto opened = pricing::database::InitDB(path);
  if (!opened) die("open: " + opened.error().message());
  pricing::database::Database& db = **opened;
  pricing::repository::GoodsRepository goods(db);
  pricing::config::PriceGuards guards;
  guards.maxDropPercent = 30;
  guards.maxRisePercent = 50;
  guards.outlierPercent = 50;
  const pricing::handler::WhatIfHandler plain(goods, {});
  const pricing::handler::WhatIfHandler guarded(goods, guards);

  std::string last;
  auto timeRuns = [&](const pricing::handler::WhatIfHandler& handler) {
    Runs r;
    for (int i = 0; i < runs; ++i) {
      pricing::net::Request req;
      req.method = "POST";
      req.headers.add("Content-Type", "application/json");
      req.body = R"({"filter":{},"set":{"minPrice":12.5}})";
      pricing::net::Response res;
      const auto start = Clock::now();
      const double cpuStart = cpuSeconds();
      handler.WhatIf(req, res);
      r.cpu.push_back(cpuSeconds() - cpuStart);
      r.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (res.body.rfind(R"({"code":200,)", 0) != 0) die(res.body.substr(0, 300));
      last = std::move(res.body);
    }
    std::sort(r.seconds.begin(), r.seconds.end());
    std::sort(r.cpu.begin(), r.cpu.end());
    return r;
  };

  // 5 resets the peak (VmHWM) to the present resident size (Linux 4.0 and later).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKib("VmRSS");
  const Runs p = timeRuns(plain);
  const std::string plainAnswer = last;
  const Runs g = timeRuns(guarded);
  const long peak = statusKib("VmHWM");

  auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  std::printf(
      "books=%s runs=%d p50_s=%.3f min_s=%.3f max_s=%.3f cpu_p50_s=%.3f guards_p50_s=%.3f guards_cpu_p50_s=%.3f "
      "rss_before_kib=%ld peak_kib=%ld growth_kib=%ld matched=%s with_listings=%s changed=%s held=%s\n",
      member(plainAnswer, "matched").c_str(), runs, median(p.seconds), p.seconds.front(), p.seconds.back(),
      median(p.cpu), median(g.seconds), median(g.cpu), before, peak, peak - before,
      member(plainAnswer, "matched").c_str(), member(plainAnswer, "withListings").c_str(),
      member(plainAnswer, "changed").c_str(), member(last, "held").c_str());
  (void)db.close();
  return 0;
}
