#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>

#include "net/body_budget.hpp"
#include "net/http_message.hpp"

namespace pricing::net {

// Reads one request straight into a Request: the method, the target, every field (of any length
// the header limit allows: Beast's own field container throws for a value of 64 KiB or more) and
// the body, appended as it comes and counted against the process-wide body budget. Nothing here
// throws: what would have thrown ends the parse with an error and says why (refusal()).
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Why the parser stopped a request that Beast itself would have read on.
  enum class Refusal {
    none,
    transferCoding,  // a transfer coding other than chunked: the body's length cannot be known
    busy,            // the bodies in memory would pass the budget
    noMemory,        // the body could not be held
  };

  // `req` and `budget` outlive the parser.
  RequestParser(Request& req, BodyBudget& budget) : req_(req), budget_(budget) {}

  Refusal refusal() const { return refusal_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1; valid once the request line is read.
  unsigned version() const { return version_; }
  // The bytes taken from the budget for this request's body; the caller keeps it as long as the
  // body lives.
  BodyBudget::Hold takeHold() { return std::move(hold_); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  void refuse(Refusal why, error_code& ec);
  void append(string_view bytes, error_code& ec);

  Request& req_;
  BodyBudget& budget_;
  BodyBudget::Hold hold_;
  Refusal refusal_ = Refusal::none;
  unsigned version_ = 11;
};

// What a Transfer-Encoding value asks of the reader. The server reads the chunked coding alone;
// "chunked" twice, or no coding at all, is malformed.
enum class TransferCoding { chunked, unsupported, malformed };
TransferCoding classifyTransferEncoding(std::string_view value);

}  // namespace pricing::net
