/*
 * Writes a config file into a temporary directory and runs the built program there, by default
 * waiting up to 20 seconds for its port to accept connections. Environment variables can replace
 * the default paths of the program and the build folder.
 */
#include "support/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pricing::testing {

std::string programPath() {
  if (const char* p = std::getenv("PRICING_BINARY")) return p;
  return buildDir() + "/goods-pricing";
}

std::string sourceDir() { return PRICING_SOURCE_DIR; }

std::string buildDir() {
  if (const char* p = std::getenv("PRICING_BINARY_DIR")) return p;
  return PRICING_DEFAULT_BINARY_DIR;
}

RunningService::RunningService(const std::string& extraYaml, unsigned short port, bool waitReady)
    : port_(port ? port : freePort()) {
  std::string yaml = "port: \"" + std::to_string(port_) + "\"\n";
  // The default is left out when the caller's text holds this word anywhere, so the key is not
  // written twice.
  if (extraYaml.find("timer_interval") == std::string::npos) yaml += "timer_interval: 3600\n";
  yaml += extraYaml;
  dir_.write("config/config.yaml", yaml);
  start(waitReady);
}

RunningService::~RunningService() = default;

void RunningService::start(bool waitReady) {
  process_ = std::make_unique<Process>(programPath(), std::vector<std::string>{}, dir_.path());
  if (waitReady) {
    bool up = waitForPort(port_, std::chrono::seconds(20));
    EXPECT_TRUE(up) << "service did not start; stderr:\n" << process_->stderrText();
  }
}

void RunningService::restart() {
  // The old process must be killed and collected first, or it could still hold the port the new
  // one needs.
  process_.reset();
  start(true);
}

}  // namespace pricing::testing
