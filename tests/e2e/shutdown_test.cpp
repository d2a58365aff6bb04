// Stopping the program (SIGTERM or SIGINT, as closing the log view) while work is in flight.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>

#include "support/marketplace.hpp"
#include "support/service.hpp"
#include "support/sqlite_peek.hpp"

namespace pricing::testing {
namespace {

// A loopback port whose connections the kernel completes and nobody ever reads or answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ready() const { return port_ != 0; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A pricing cycle waits for a shop that never answers its callback, and a login waits for a
// marketplace that never answers: asked to stop, the service cuts both short, keeps what the
// cycle stored, closes the database whole and exits 0 within a few seconds rather than after the
// 30 s and 15 s limits.
TEST(Shutdown, StopsSoonWhileACycleAndALoginWaitForSilentPeers) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    FakeMarketplace market(R"({"tokens":["t"],"books":{"1":{"listings":[{"price":5,"postage":{"shippingList":[]}}]}}})",
                           {"--no-answer"});
    SilentPort silent;
    ASSERT_TRUE(market.ready() && silent.ready());
    const std::string silentHost = silent.host();
    std::string yaml = "timer_interval: 1\napi_rate_limit: 0\n" + market.serviceYaml();
    yaml.replace(yaml.find("login_host: \"" + market.host()), 13 + market.host().size(), "login_host: \"" + silentHost);
    RunningService svc(yaml);
    ASSERT_EQ(httpRequest(svc.port(), "POST", "/api/token/add", {}, R"([{"username":"u","token":"t"}])").status, 200);
    svc.post("/api/goods/query", "isbn=1");
    // Stored, then the callback waits.
    ASSERT_TRUE(eventually([&] { return firstNumber(svc.dbPath(), "SELECT COUNT(*) FROM goods_pricing WHERE final_price > 0") == 1; }));
    auto login = std::async(std::launch::async, [&] {
      return httpRequest(svc.port(), "POST", "/api/lorvo/login",
                         {{"Content-Type", "application/x-www-form-urlencoded"}}, "username=u&password=p",
                         std::chrono::seconds(20));
    });
    // The login is on its worker, waiting for the marketplace.
    ASSERT_EQ(login.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << login.get().raw;

    auto began = std::chrono::steady_clock::now();
    svc.process().signal(sig);
    EXPECT_EQ(svc.process().wait(std::chrono::seconds(20)), 0) << svc.process().stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    // The login is answered with its failure, or its connection closes; it does not wait 15 s.
    EXPECT_EQ(login.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(firstRow(svc.dbPath(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(firstNumber(svc.dbPath(), "SELECT COUNT(*) FROM goods_pricing WHERE final_price > 0"), 1);
  }
}

}  // namespace
}  // namespace pricing::testing
