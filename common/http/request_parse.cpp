#include "common/http/request_parse.hpp"

#include <boost/asio/buffer.hpp>

namespace corvane::http {

void prepare_parser(RequestParser& parser, const HeadLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.max_bytes));
  parser.body_limit(0);
  parser.eager(false);
}

bool feed_head(RequestParser& parser, std::span<const char> bytes, std::size_t& consumed,
               boost::beast::error_code& ec) {
  consumed = 0;
  ec = {};
  while (consumed < bytes.size() && !parser.is_header_done()) {
    const std::size_t n =
        parser.put(boost::asio::buffer(bytes.data() + consumed, bytes.size() - consumed), ec);
    consumed += n;
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return false;
    if (n == 0) break;
  }
  return parser.is_header_done();
}

}  // namespace corvane::http
