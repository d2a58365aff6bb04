/*
 * Runs the alert-sink tool as a child process in a temporary directory and exchanges data with it
 * through two files there. The constructor polls the port file until it holds the port to use,
 * which url() then builds on, so an address is meaningful only once ready() holds. received()
 * parses the output file afresh on each call, so later calls see later alerts.
 */
#include "support/alert_sink.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/service.hpp"
#include "support/sqlite_peek.hpp"  // eventually

namespace pricing::testing {

AlertSink::AlertSink(const std::string& secret) {
  std::vector<std::string> args{"--port", "0", "--port-file", (dir_.path() / "sink.port").string(), "--out",
                                (dir_.path() / "alerts.jsonl").string()};
  if (!secret.empty()) args.insert(args.end(), {"--secret", secret});
  sink_ = std::make_unique<Process>(buildDir() + "/tools/alert-sink/alert-sink", args, dir_.path());
  eventually(
      [&] {
        const std::string text = readFile(dir_.path() / "sink.port");
        // Empty text means the port is not written yet: it counts as 0, which keeps the poll
        // going, whereas stoi would throw on it.
        port_ = text.empty() ? 0 : static_cast<unsigned short>(std::stoi(text));
        return port_ != 0;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(ready()) << "alert-sink did not start: " << sink_->stderrText();
}

AlertSink::~AlertSink() = default;

std::string AlertSink::url(const std::string& kind) const {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  if (kind == "wecom") return base + "/cgi-bin/webhook/send?key=wecomkey-0001";
  if (kind == "dingtalk") return base + "/robot/send?access_token=dingtoken0001";
  if (kind == "feishu") return base + "/open-apis/bot/v2/hook/feishuhook-0001";
  return base + "/alerts";
}

std::vector<nlohmann::json> AlertSink::received() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(readFile(dir_.path() / "alerts.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace pricing::testing
