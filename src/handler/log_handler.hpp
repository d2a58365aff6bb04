#pragma once

#include "net/http_message.hpp"
#include "net/log_ring.hpp"

namespace pricing::handler {

// "/api/log": the newest log entries, for a page that follows the log by asking for what came
// after the last entry it has.
class LogHandler {
 public:
  explicit LogHandler(const net::LogRing& ring) : ring_(ring) {}

  // GET with `after` (the last sequence number the caller has; default 0: from the oldest kept)
  // and `limit` (1 to 5000; default 200). data: {"entries":[{"seq","at","text"}...],"last":N},
  // entries oldest first, last the newest number of all (what to send as `after` when entries
  // is empty). A bad parameter gets code 400 with a message naming it.
  void GetLog(const net::Request& req, net::Response& res) const;

 private:
  const net::LogRing& ring_;
};

}  // namespace pricing::handler
