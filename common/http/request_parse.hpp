#pragma once
// Beast's HTTP/1.1 request parser, set up to take one request head within a size bound (no
// body), and fed from bytes without any socket: header names match case-insensitively, a
// head that is malformed or too large is an error rather than a partial request.

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>
#include <span>

namespace corvane::http {

struct HeadLimits {
  std::size_t max_bytes = 8192;           // request line and headers together
  std::chrono::milliseconds time{10000};  // from the first byte awaited to the empty line
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;
using Request = boost::beast::http::request<boost::beast::http::empty_body>;

// A parser set up for one request head within `limits`.
void prepare_parser(RequestParser& parser, const HeadLimits& limits);

// Feeds `bytes` (everything received and not yet consumed) to the parser and sets
// `consumed` to what it took; the caller keeps the rest and appends what arrives next.
// True once the head is complete. `ec` is set (and the parser done with) on a malformed or
// too large head.
bool feed_head(RequestParser& parser, std::span<const char> bytes, std::size_t& consumed,
               boost::beast::error_code& ec);

}  // namespace corvane::http
