#pragma once

#include <memory>
#include <string>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pricing::testing {

// The built program running in a fresh working directory with its own config file.
class RunningService {
 public:
  // `extraYaml` is appended to a config with the given port (a free one when 0), timer 3600 s.
  explicit RunningService(const std::string& extraYaml = "", unsigned short port = 0, bool waitReady = true);
  ~RunningService();

  unsigned short port() const { return port_; }
  Process& process() { return *process_; }
  const TempDir& dir() const { return dir_; }
  std::string dbPath() const { return (dir_.path() / "data" / "goods_pricing.db").string(); }

  RawResponse get(const std::string& target) const { return httpRequest(port_, "GET", target); }
  RawResponse post(const std::string& target, const std::string& form) const { return postForm(port_, target, form); }

  // Starts the program again in the same directory (after a stop or kill).
  void restart();

 private:
  void start(bool waitReady);
  TempDir dir_;
  unsigned short port_;
  std::unique_ptr<Process> process_;
};

// Path of the built program and of the build folder.
std::string programPath();
std::string buildDir();
std::string sourceDir();

}  // namespace pricing::testing
