#pragma once

#include "net/http_message.hpp"
#include "service/alert_sender.hpp"

namespace pricing::handler {

// POST "/api/alerts/test" (body {}): a test message to every alert webhook, one try each, now.
// data {"results": [{"webhook" (masked), "kind", "result": "sent"|"refused"|"failed", "detail"}]}.
class AlertsHandler {
 public:
  explicit AlertsHandler(service::AlertSender& sender) : sender_(sender) {}
  void test(const net::Request& req, net::Response& res) const;

 private:
  service::AlertSender& sender_;
};

}  // namespace pricing::handler
