#pragma once
// Reading the head of one HTTP/1.1 request from a TCP peer, bounded in size and in time.

#include <utility>  // before the Asio headers

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/http/request_parse.hpp"

namespace corvane::http {

// Reads one request head from `stream` into `parser` (prepared with prepare_parser); the
// stream's time-out is cleared again before it returns. Bytes the peer sent after the head
// stay in `buffer`. Give `buffer` a maximum size a little above the head limit.
boost::asio::awaitable<boost::beast::error_code> read_request_head(boost::beast::tcp_stream& stream,
                                                                   boost::beast::flat_buffer& buffer,
                                                                   RequestParser& parser,
                                                                   const HeadLimits& limits);

}  // namespace corvane::http
