#pragma once

// The part of the loopback stand-ins (marketplace-sim, callback-sink) around their sessions: the
// program's frame (usage, exit codes) and the listening socket with its stop signals.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace sim {

// A stand-in's main: "--help" anywhere prints `usage` and gives 0; else run() gives the exit code.
// A std::invalid_argument (a bad or missing flag) prints "<name>: <what>" and the usage and gives
// 2; any other exception prints "<name>: <what>" and gives 1.
int toolMain(const char* name, const char* usage, int argc, char** argv, const std::function<int()>& run);

// Listens on host:port (port 0: one the system picks), writes the port to portFile when given,
// hands every accepted connection to onConnection, prints "listening on <address>:<port>" and
// serves on this thread until SIGINT or SIGTERM.
void serveUntilStopped(const boost::asio::ip::address& host, unsigned short port,
                       const std::optional<std::string>& portFile,
                       const std::function<void(boost::asio::ip::tcp::socket)>& onConnection);

}  // namespace sim
