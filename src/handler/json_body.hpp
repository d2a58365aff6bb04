#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "net/http_message.hpp"
#include "net/json_reader.hpp"

namespace pricing::handler {

// The body of a POST to one of the service's own routes: a JSON object sent as
// "application/json" (parameters allowed after it, any case). A form cannot send that type
// without the page's own script, so another site's page cannot post to these routes. The error's
// text names what is wrong ("Content-Type: …", "body: …") for the code 400 answer.
Result<net::JsonValue> jsonObjectBody(const net::Request& req);

// A required integer member (exact name, any case, as the JSON reader matches). The error's text
// names the member ("id: …").
Result<int64_t> requiredInteger(const net::JsonValue& obj, const std::string& name);

}  // namespace pricing::handler
