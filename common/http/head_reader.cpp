// The socket side of the request-head reader (see request_head.hpp), in a file of its own:
// the classification beside it builds everywhere, the fuzz build included.
#include "common/http/request_head.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstdint>

// g++ 12 at -O2 mistakes the coroutine frame's sized operator delete of Asio's awaitable
// for a mismatch with its operator new (a false positive of the inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::http {
namespace bhttp = beast::http;

boost::asio::awaitable<HeadStatus> read_request_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     HeadParser& parser, const HeadLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.max_bytes, UINT32_MAX)));
  stream.expires_after(limits.timeout);
  boost::system::error_code ec;
  const size_t head_bytes = co_await bhttp::async_read_header(
      stream, buffer, parser, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Beast's limit lets a head end a little past it; the bound is exact for the caller.
  if (!ec && head_bytes > limits.max_bytes) co_return HeadStatus::TooLarge;
  co_return classify(ec);
}

}  // namespace corvane::http
