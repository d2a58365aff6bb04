#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pricing::testing {

// tools/alert-sink on loopback: plays the wecom, dingtalk and feishu robots (and a plain JSON
// receiver) by path, checks the signature against `secret` when one is given.
class AlertSink {
 public:
  explicit AlertSink(const std::string& secret = "");
  ~AlertSink();

  // The address of a robot of this kind on the sink, with a key or token as the real ones carry.
  std::string url(const std::string& kind) const;
  // What it received, one object per request ({"robot","target","body","text","answer"}).
  std::vector<nlohmann::json> received() const;
  bool ready() const { return port_ != 0; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> sink_;
  unsigned short port_ = 0;
};

}  // namespace pricing::testing
