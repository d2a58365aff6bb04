// goods-pricing: the process's entry point.
#include "app/app.hpp"
#include "app/log_sink.hpp"
#include "app/process.hpp"
#include "net/log_ring.hpp"
#include "net/logger.hpp"

int main() {
  using namespace pricing;
  app::prepareProcess();
  // Every entry goes to the log view and to the ring the log route serves, from the first line of
  // the start-up on.
  net::LogRing logRing;
  net::logger().setOutput([&logRing](std::string_view entry) {
    app::guiLogWriter().Write(entry);
    logRing.add(entry);
  });
  int code = app::App::open(app::Paths{}, logRing)->run();
  // The ring goes with this frame; nothing logs after this, but the logger must not point at it.
  net::logger().setOutput([](std::string_view entry) { app::guiLogWriter().Write(entry); });
  return code;
}
