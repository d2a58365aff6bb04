#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pricing::testing {

// The marketplace simulator over TLS with a throw-away CA, and a callback sink, both on loopback.
class FakeMarketplace {
 public:
  // listingsJson: the simulator's listings file. sinkArgs: extra flags for callback-sink.
  explicit FakeMarketplace(const std::string& listingsJson, const std::vector<std::string>& sinkArgs = {});
  ~FakeMarketplace();

  std::string host() const { return "127.0.0.1:" + std::to_string(simPort_); }
  std::string caFile() const { return (dir_.path() / "ca" / "ca.pem").string(); }
  std::string callbackUrl(const std::string& path = "/cb") const {
    return "http://127.0.0.1:" + std::to_string(sinkPort_) + path;
  }
  // The config lines that point the service here (marketplace mapping and callback_url).
  std::string serviceYaml() const;
  // Requests the simulator received (JSON array text), and the callback lines received.
  std::string simRequests() const;
  std::string callbacks() const;
  // Rewrites the listings file and asks the simulator to read it again.
  void reload(const std::string& listingsJson);
  bool ready() const { return simPort_ != 0 && sinkPort_ != 0; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> sim_, sink_;
  unsigned short simPort_ = 0, sinkPort_ = 0;
};

// One HTTPS GET or POST to the simulator's control routes, trusting its CA (curl command line).
std::string simControl(const FakeMarketplace& m, const std::string& method, const std::string& path);

}  // namespace pricing::testing
