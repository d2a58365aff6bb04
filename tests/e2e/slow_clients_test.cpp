// Slow clients (a header sent a few bytes at a time, a body that never ends) from slowhttptest,
// while a normal client keeps asking: every normal request must still be answered at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service.hpp"

namespace pricing::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSlowHttpTest = "/usr/bin/slowhttptest";
// The number of connections asked for; the test later demands that at least half are still held at
// the end.
constexpr int kSlowConnections = 400;
// Sets both the length of the attack and the length of the measuring loop, so that the normal
// requests are timed while the slow ones are open.
constexpr int kSeconds = 10;

// The last "Connected" figure of slowhttptest's CSV report: connections it held open at the end.
int lastConnected(const std::filesystem::path& csv) {
  // Only lines that begin with a digit are data, which passes over the column titles, and the last
  // one wins. The cast is needed because isdigit is undefined for negative char values.
  std::ifstream in(csv);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) last = line;
  std::vector<std::string> cols;
  std::stringstream row(last);
  for (std::string c; std::getline(row, c, ',');) cols.push_back(c);
  // The figure is the fourth column, so a row "9,0,0,400,1" gives 400. A missing or empty report
  // gives -1, which fails the check on held connections instead of passing as a quiet run.
  return cols.size() >= 4 ? std::atoi(cols[3].c_str()) : -1;
}

// The mode flag must stay first in args, because the test picks the report name from args[0].
struct Attack {
  const char* name;
  std::vector<std::string> args;
};

TEST(SlowClients, ANormalClientIsAnsweredWithin200msWhileSlowClientsHoldConnections) {
  if (!std::filesystem::exists(kSlowHttpTest)) GTEST_SKIP() << "slowhttptest is not installed (Debian package slowhttptest)";
  RunningService svc;
  const std::string base = "http://127.0.0.1:" + std::to_string(svc.port());
  const std::string conns = std::to_string(kSlowConnections), secs = std::to_string(kSeconds);
  const Attack attacks[] = {
      {"slowloris", {"-H", "-u", base + "/api/token/list"}},
      {"slow body", {"-B", "-t", "POST", "-s", "8192", "-u", base + "/api/goods/query"}},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    std::vector<std::string> args = a.args;
    // No extension here: slowhttptest adds .csv itself, and the name is completed that way when
    // read back. A name per attack keeps the second from reading the first one's figures.
    const auto report = svc.dir().path() / (std::string("slow-") + (a.args[0] == "-H" ? "header" : "body"));
    // At 200 new connections a second all 400 are opened in about two seconds, which leaves most
    // of the ten for holding them with a little data every two seconds.
    for (const std::string& s : {std::string("-c"), conns, std::string("-r"), std::string("200"), std::string("-i"),
                                 std::string("2"), std::string("-x"), std::string("8"), std::string("-l"), secs,
                                 std::string("-p"), std::string("2"), std::string("-g"), std::string("-o"),
                                 report.string()})
      args.push_back(s);
    Process attack(kSlowHttpTest, args, svc.dir().path());

    std::vector<double> latenciesMs;
    int unanswered = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    while (std::chrono::steady_clock::now() < until) {
      auto t0 = std::chrono::steady_clock::now();
      RawResponse r = svc.get("/api/token/list");
      auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!r.ok || r.status != 200) ++unanswered;
      // Failed requests are recorded too, so one that hangs also raises the worst figure.
      latenciesMs.push_back(ms);
      std::this_thread::sleep_for(50ms);
    }
    // The attack must have ended before its report is read; the extra 30 seconds are for closing
    // down.
    auto ended = attack.wait(std::chrono::seconds(kSeconds + 30));
    ASSERT_TRUE(ended.has_value()) << "slowhttptest did not end";
    ASSERT_TRUE(svc.process().running());

    std::sort(latenciesMs.begin(), latenciesMs.end());
    // The loop runs at least once, its end being ten seconds ahead, so the sorted list is never
    // empty here.
    const double worst = latenciesMs.back();
    const double median = latenciesMs[latenciesMs.size() / 2];
    const int held = lastConnected(report.string() + ".csv");
    std::cout << a.name << ": " << held << " slow connections held at the end; " << latenciesMs.size()
              << " normal requests, median " << median << " ms, worst " << worst << " ms\n";
    // The attack must have been real for the figure to mean anything.
    EXPECT_GE(held, kSlowConnections / 2);
    EXPECT_EQ(unanswered, 0);
    EXPECT_LE(worst, 200.0);
  }
}

}  // namespace
}  // namespace pricing::testing
