// goods-pricing: the process's entry point.
#include "app/app.hpp"
#include "app/log_sink.hpp"
#include "app/process.hpp"
#include "net/logger.hpp"

int main() {
  using namespace pricing::app;
  prepareProcess();
  pricing::net::logger().setOutput([](std::string_view entry) { guiLogWriter().Write(entry); });
  return App::open(Paths{})->run();
}
