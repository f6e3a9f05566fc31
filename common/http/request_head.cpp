#include "common/http/request_head.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::http {

namespace beast = boost::beast;
namespace asio = boost::asio;

asio::awaitable<beast::error_code> read_request_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     RequestParser& parser, const HeadLimits& limits) {
  beast::error_code ec;
  stream.expires_after(limits.time);
  co_await beast::http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  stream.expires_never();
  co_return ec;
}

}  // namespace corvane::http
