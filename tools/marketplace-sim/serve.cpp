/*
 * Runs a server program from its arguments to its exit code, and the accept loop within it. The
 * listening socket is set up synchronously, then one thread drives both accepting and signal
 * waiting through a single io_context. Each accepted socket is moved to the caller's callback, and
 * a stop signal ends the loop.
 */
#include "serve.hpp"

#include <csignal>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "support.hpp"

namespace sim {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void acceptNext(tcp::acceptor& acceptor, const std::function<void(tcp::socket)>& onConnection) {
  // The handler runs later, from io.run(), and holds references only, so the acceptor and the
  // callback must outlive the loop.
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) onConnection(std::move(socket));
    acceptNext(acceptor, onConnection);
  });
}

}  // namespace

int toolMain(const char* name, const char* usage, int argc, char** argv, const std::function<int()>& run) {
  try {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--help") {
        std::cout << usage;
        return 0;
      }
    }
    // std::invalid_argument is itself a std::exception, so its handler must stay first; otherwise
    // a bad flag would give 1 without the usage.
    return run();
  } catch (const std::invalid_argument& e) {
    std::cerr << name << ": " << e.what() << '\n' << usage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << '\n';
    return 1;
  }
}

void serveUntilStopped(const asio::ip::address& host, unsigned short port, const std::optional<std::string>& portFile,
                       const std::function<void(tcp::socket)>& onConnection) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint where(host, port);
  acceptor.open(where.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(where);
  acceptor.listen(asio::socket_base::max_listen_connections);
  auto bound = acceptor.local_endpoint();

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    io.stop();
  });

  // The socket is already listening here, so a client that reads the port file can connect before
  // the first accept is started.
  if (portFile) writePortFile(*portFile, bound.port());
  acceptNext(acceptor, onConnection);
  std::cout << "listening on " << bound.address().to_string() << ':' << bound.port() << std::endl;
  io.run();
}

}  // namespace sim
