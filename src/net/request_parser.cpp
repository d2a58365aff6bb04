#include "net/request_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <new>

#include "common/text.hpp"


namespace pricing::net {

namespace http = boost::beast::http;

TransferCoding classifyTransferEncoding(std::string_view value) {
  int chunked = 0;
  bool other = false;
  for (size_t at = 0; at <= value.size();) {
    size_t comma = value.find(',', at);
    std::string_view item = value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    item = trimBlanks(item.substr(0, item.find(';')));
    // Empty list elements are allowed and mean nothing.
    if (!item.empty()) {
      if (equalsIgnoreAsciiCase(item, "chunked"))
        ++chunked;
      else
        other = true;
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (other) return TransferCoding::unsupported;
  return chunked == 1 ? TransferCoding::chunked : TransferCoding::malformed;
}

void RequestParser::refuse(Refusal why, error_code& ec) {
  refusal_ = why;
  // Any error stops Beast's parse; the session answers by refusal() first.
  ec = http::error::bad_transfer_encoding;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_version; }

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value, error_code& ec) {
  // A coding such as gzip would leave the body's end unknown, or make Beast take the body for the
  // next request; say so rather than guess.
  if (name == http::field::transfer_encoding) {
    switch (classifyTransferEncoding({value.data(), value.size()})) {
      case TransferCoding::chunked:
        break;
      case TransferCoding::unsupported:
        return refuse(Refusal::transferCoding, ec);
      case TransferCoding::malformed:
        ec = http::error::bad_transfer_encoding;
        return;
    }
  }
  try {
    req_.headers.add(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
  } catch (const std::bad_alloc&) {
    refuse(Refusal::noMemory, ec);
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  // A declared length is taken from the budget at once, so an upload that cannot be held is
  // refused before its first byte is read (and before "100 Continue" invites it).
  if (auto length = content_length(); length && *length > 0) {
    if (!hold_.grow(budget_, static_cast<size_t>(*length))) return refuse(Refusal::busy, ec);
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) {
  if (!length) return;
  try {
    req_.body.reserve(static_cast<size_t>(*length));
  } catch (const std::bad_alloc&) {
    refuse(Refusal::noMemory, ec);
  } catch (const std::length_error&) {
    refuse(Refusal::noMemory, ec);
  }
}

void RequestParser::append(string_view bytes, error_code& ec) {
  // A chunked body's size is known only as it comes.
  if (!content_length() && !hold_.grow(budget_, bytes.size())) return refuse(Refusal::busy, ec);
  try {
    req_.body.append(bytes.data(), bytes.size());
  } catch (const std::bad_alloc&) {
    refuse(Refusal::noMemory, ec);
  } catch (const std::length_error&) {
    refuse(Refusal::noMemory, ec);
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  append(body, ec);
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  append(body, ec);
  return body.size();
}

}  // namespace pricing::net
