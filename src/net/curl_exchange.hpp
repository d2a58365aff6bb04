#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "net/outbound.hpp"
#include "net/request_headers.hpp"
#include "net/url.hpp"

namespace pricing::net {

// What one hop sends.
struct Hop {
  std::string method;
  Target target;
  std::optional<std::string> formBody;
  std::optional<std::string> jsonBody;  // sent when there is no formBody
  Fields fields;          // the caller's fields that go out (see forwardedFields)
  std::string userAgent;  // empty: none is sent
  std::string cookie;     // the Cookie header's value; empty: none is sent
};

// What one hop got back.
struct Answer {
  long status = 0;
  std::string statusText;
  Fields fields;
  std::string body;
};

// One request on a connection of its own, with libcurl, under the time and body limits of
// `request` (its headers are already in hop). caBlob holds the trusted certificates as PEM, empty
// for curl's default store. op names the request in errors ("Get"). The errors are complete
// entries for OutboundResult. libcurl must be loaded.
std::expected<Answer, std::vector<std::string>> exchange(const Hop& hop, const OutboundRequest& request,
                                                         const std::string& caBlob, const std::string& op);

}  // namespace pricing::net
