/*
 * Sets up a simulated marketplace over HTTPS and a callback receiver as two child processes
 * sharing a temporary directory. The constructor first creates the certificates and the listings
 * file, which the simulator gets on its command line, then starts both and waits for their port
 * files. Tests point the service at them with serviceYaml() and afterwards read what arrived:
 * requests through the simulator's control paths, callbacks from the sink's output file.
 */
#include "support/marketplace.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/service.hpp"

namespace pricing::testing {

namespace {

// Returns standard output only; the exit status is dropped, so a command that fails silently looks
// like one with no output.
std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Polls every 20 ms and returns 0 if the file is still empty at the limit.
unsigned short readPortFile(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::string s = readFile(p);
    if (!s.empty()) return static_cast<unsigned short>(std::atoi(s.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace

FakeMarketplace::FakeMarketplace(const std::string& listingsJson, const std::vector<std::string>& sinkArgs) {
  std::string ca = (dir_.path() / "ca").string();
  std::string script = sourceDir() + "/tools/marketplace-sim/make-test-ca.sh";
  int rc = std::system((script + " " + ca + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(rc, 0) << "make-test-ca.sh failed";
  dir_.write("listings.json", listingsJson);
  std::string tools = buildDir() + "/tools";
  sim_ = std::make_unique<Process>(
      tools + "/marketplace-sim/marketplace-sim",
      std::vector<std::string>{"--port", "0", "--port-file", (dir_.path() / "sim.port").string(), "--cert",
                               ca + "/server.pem", "--key", ca + "/server.key", "--listings",
                               (dir_.path() / "listings.json").string()},
      dir_.path());
  std::vector<std::string> args{"--port", "0", "--port-file", (dir_.path() / "sink.port").string(), "--out",
                                (dir_.path() / "callbacks.jsonl").string()};
  // The extra arguments go last, after the fixed ones.
  args.insert(args.end(), sinkArgs.begin(), sinkArgs.end());
  std::filesystem::create_directories(dir_.path() / "sink");
  sink_ = std::make_unique<Process>(tools + "/callback-sink/callback-sink", args, dir_.path() / "sink");
  // Both processes are already running here, so their start-up times overlap; each wait has its
  // own 10 seconds.
  simPort_ = readPortFile(dir_.path() / "sim.port", std::chrono::seconds(10));
  sinkPort_ = readPortFile(dir_.path() / "sink.port", std::chrono::seconds(10));
  EXPECT_TRUE(ready()) << "simulator or sink did not start: " << sim_->stderrText() << sink_->stderrText();
}

FakeMarketplace::~FakeMarketplace() = default;

std::string FakeMarketplace::serviceYaml() const {
  return "callback_url: \"" + callbackUrl() + "\"\nmarketplace:\n  search_host: \"" + host() + "\"\n  item_host: \"" +
         host() + "\"\n  login_host: \"" + host() + "\"\n  user_host: \"" + host() + "\"\n  ca_file: \"" + caFile() +
         "\"\n";
}

std::string simControl(const FakeMarketplace& m, const std::string& method, const std::string& path) {
  // --noproxy keeps a proxy set in the environment from taking the loopback request, --cacert
  // makes curl accept the test certificate, and --max-time stops a hung simulator from blocking
  // the test.
  return runCommand("curl -s --noproxy '*' --max-time 10 --cacert " + m.caFile() + " -X " + method + " https://" +
                    m.host() + path);
}

std::string FakeMarketplace::simRequests() const { return simControl(*this, "GET", "/__sim/requests"); }

std::string FakeMarketplace::callbacks() const { return readFile(dir_.path() / "callbacks.jsonl"); }

void FakeMarketplace::reload(const std::string& listingsJson) {
  // The file has to be replaced before the POST, or the simulator would reload the old listings.
  dir_.write("listings.json", listingsJson);
  simControl(*this, "POST", "/__sim/reload");
}

}  // namespace pricing::testing
