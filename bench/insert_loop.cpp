// bench-insert-loop: the reference for registration throughput.
//
// Opens (creates) an SQLite database, runs the service's own schema script (the goods_pricing table
// with its two indexes, and the other tables), then runs the service's INSERT statement in autocommit
// mode -- one implicit transaction, so one journal write and sync, per row -- for a given number
// of seconds. Journal mode and synchronous level are left at SQLite's defaults, as the service
// leaves them. Prints one line of key=value pairs:
//   rows=N seconds=S rows_per_s=R mean_us=M p50_us=P p99_us=Q
//
// usage: bench-insert-loop --db PATH [--seconds 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_insert.hpp"

int main(int argc, char** argv) {
  std::string path;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--db") == 0) {
      path = argv[i + 1];
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: bench-insert-loop --db PATH [--seconds 5]\n");
      return 2;
    }
  }
  if (path.empty() || seconds <= 0) {
    std::fprintf(stderr, "usage: bench-insert-loop --db PATH [--seconds 5]\n");
    return 2;
  }

  bench::InsertTarget target("bench-insert-loop", path);

  std::vector<double> lat;
  lat.reserve(1 << 16);
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto until = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  long long n = 0;
  auto now = start;
  while (now < until) {
    target.insert("BENCH-" + std::to_string(n));
    auto t = clock::now();
    lat.push_back(std::chrono::duration<double, std::micro>(t - now).count());
    now = t;
    ++n;
  }
  double elapsed = std::chrono::duration<double>(now - start).count();

  double sum = 0;
  for (double v : lat) sum += v;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    if (lat.empty()) return 0.0;
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(lat.size() - 1) + 0.5);
    return lat[std::min(i, lat.size() - 1)];
  };
  std::printf("rows=%lld seconds=%.3f rows_per_s=%.1f mean_us=%.1f p50_us=%.1f p99_us=%.1f\n", n, elapsed,
              elapsed > 0 ? static_cast<double>(n) / elapsed : 0.0, n ? sum / static_cast<double>(n) : 0.0, pct(50),
              pct(99));
  return 0;
}
