// Raw bytes, cut into pieces, sent over loopback to the real server with the service's real routes
// and handlers, against a throw-away database. Whatever the bytes, the process must live: a throw
// that escapes a connection, a sanitizer report or a hang ends the run with the input kept.
//
// Input: one byte for the number of pieces (1 to 8, bits 0-2) and the server (bit 3: the one bound
// to a loopback address, whose Host check reads the Host fields and absolute-form targets before
// any route), one byte per cut (where the piece ends, as a share of what is left), two bytes that
// repeat one piece (which, and 0 to 255 × 257 times: long fields and bodies are out of reach of
// mutations otherwise), then the bytes of the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "app/console.hpp"
#include "app/routes.hpp"
#include "database/db.hpp"
#include "fuzz_support.hpp"
#include "net/logger.hpp"
#include "repository/attempt_repository.hpp"
#include "repository/config_repository.hpp"
#include "repository/goods_repository.hpp"
#include "repository/stats_repository.hpp"
#include "repository/token_repository.hpp"
#include "service/goods_service.hpp"
#include "service/marketplace_client.hpp"

namespace {

using namespace pricing;

// The service as the app wires it (the console's files too), minus the timer: a marketplace that refuses at once, so the
// login route fails fast instead of reaching out.
config::MarketplaceEndpoints refusingMarketplace() {
  config::MarketplaceEndpoints market;
  market.searchHost = market.itemHost = market.loginHost = market.userHost = market.ssoHost = "127.0.0.1:1";
  return market;
}

std::filesystem::path makeDir() {
  char tmpl[] = "/tmp/request-path-fuzz-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "config.yaml") << "port: \"0\"\ntimer_interval: 3600\napi_rate_limit: 0\ncallback_url: \"\"\n";
  net::logger().setOutput([](std::string_view) {});
  return dir;
}

std::unique_ptr<database::Database> openDb(const std::filesystem::path& dir) {
  auto db = database::InitDB((dir / "goods_pricing.db").string());
  if (!db) std::abort();
  return std::move(*db);
}

config::AccessSettings loopbackBound() {
  config::AccessSettings access;
  access.bindAddress = "127.0.0.1";
  access.loopbackOnly = true;
  return access;
}

struct Service {
  Service() {
    const app::Handlers handlers{goodsHandler, tokenHandler,       lorvoHandler, configHandler, logHandler,
                                 goodsActionHandler, goodsRead, preview,      callback,      stats,
                                 goodsExport,  goodsImport,  attention,    whatIf};
    app::registerRoutes(router, handlers);
    app::registerConsole(router, app::consoleFiles());
    app::registerRoutes(guardedRouter, handlers, loopbackBound());
    app::registerConsole(guardedRouter, app::consoleFiles());
    if (!server.listen("0") || !guardedServer.listen("0", "127.0.0.1")) std::abort();
    port = server.port();
    guardedPort = guardedServer.port();
    serverThread = std::jthread([this] { (void)server.run(); });
    guardedThread = std::jthread([this] { (void)guardedServer.run(); });
  }
  ~Service() {
    server.stop();
    guardedServer.stop();
  }

  std::filesystem::path dir = makeDir();
  std::unique_ptr<database::Database> db = openDb(dir);
  config::MarketplaceEndpoints market = refusingMarketplace();
  repository::TokenRepository tokens{*db};
  repository::GoodsRepository goods{*db};
  repository::ConfigRepository settings{*db};
  repository::AttemptRepository attempts{*db};
  service::MarketplaceClient marketplace{market};
  service::GoodsService engine{0, "", tokens, goods, settings, marketplace, marketplace};
  handler::GoodsHandler goodsHandler{engine};
  handler::TokenHandler tokenHandler{tokens};
  handler::LorvoHandler lorvoHandler{marketplace};
  handler::ConfigHandler configHandler{(dir / "config.yaml").string(), settings};
  net::LogRing logRing;
  handler::LogHandler logHandler{logRing};
  repository::StockActions stockActions{*db};
  handler::GoodsActionHandler goodsActionHandler{goods, stockActions};
  handler::GoodsReadHandler goodsRead{goods, attempts};
  handler::PreviewHandler preview{engine};
  repository::AttentionRepository attentionFacts{*db};
  handler::CallbackHandler callback{engine, &attentionFacts};
  repository::StatsRepository statsRepository{*db};
  handler::StatsHandler stats{goods, statsRepository, tokens, {}};
  handler::GoodsExportHandler goodsExport{goods};
  handler::GoodsImportHandler goodsImport{stockActions};
  handler::AttentionHandler attention{attentionFacts, {.databaseFolder = dir, .heldCount = nullptr}};
  handler::WhatIfHandler whatIf{goods, {}};
  net::Router router;
  net::HttpServer server{router};
  std::jthread serverThread;
  unsigned short port = 0;
  // The same handlers as a loopback bind wires them: behind the Host check.
  net::Router guardedRouter;
  net::HttpServer guardedServer{guardedRouter};
  std::jthread guardedThread;
  unsigned short guardedPort = 0;
};

Service& runningService() {
  static Service* s = new Service();  // lives as long as the fuzzer: its threads never stop
  return *s;
}

// libFuzzer's timeout alarm (SIGALRM, installed without SA_RESTART) can interrupt a connect that
// waits for the handshake; the connection then goes on by itself, so wait for it instead of
// calling that a failure.
bool connectLoopback(int fd, const sockaddr_in& addr) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR && errno != EINPROGRESS) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    return false;
  }
  for (int waited = 0; waited < 100; ++waited) {  // at most ten seconds
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) > 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(err != 0 ? err : errno));
    return false;
  }
  return true;
}

// Sends the pieces one write each, ends the sending side, and reads until the server closes (or a
// few seconds pass: a handler may still be working).
void sendPieces(unsigned short port, const std::vector<std::string>& pieces) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  FUZZ_CHECK(connectLoopback(fd, addr));
  for (const std::string& p : pieces) {
    if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
  }
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Service& svc = runningService();
  pricing::fuzz::Input in(data, size);
  const uint8_t first = in.byte();
  size_t count = 1 + first % 8;
  const unsigned short port = (first & 8) != 0 ? svc.guardedPort : svc.port;
  std::vector<uint8_t> cuts;
  for (size_t i = 1; i < count; ++i) cuts.push_back(in.byte());
  size_t repeated = in.byte() % count;
  size_t times = 1 + size_t{in.byte()} * 257;
  std::string_view rest = in.rest();
  std::vector<std::string> pieces;
  for (uint8_t cut : cuts) {
    size_t n = rest.size() * cut / 256;
    pieces.emplace_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  pieces.emplace_back(rest);
  if (times > 1 && !pieces[repeated].empty() && pieces[repeated].size() * times <= (8u << 20)) {
    std::string one = pieces[repeated];
    pieces[repeated].reserve(one.size() * times);
    for (size_t i = 1; i < times; ++i) pieces[repeated] += one;
  }
  sendPieces(port, pieces);
  return 0;
}
