#include "common/http/request_head.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>

namespace corvane::http {
namespace bhttp = beast::http;

std::string_view to_string(HeadStatus s) noexcept {
  switch (s) {
    case HeadStatus::Complete: return "complete";
    case HeadStatus::Closed: return "closed before the request was complete";
    case HeadStatus::TooLarge: return "request too large";
    case HeadStatus::TimedOut: return "request not complete in time";
    case HeadStatus::Malformed: return "malformed request";
    case HeadStatus::ReadError: return "read error";
  }
  return "?";
}

HeadStatus classify(const boost::system::error_code& ec) noexcept {
  if (!ec) return HeadStatus::Complete;
  if (ec == beast::error::timeout) return HeadStatus::TimedOut;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == bhttp::error::need_more)
    return HeadStatus::Closed;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow)
    return HeadStatus::TooLarge;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return HeadStatus::Malformed;
  return HeadStatus::ReadError;
}

HeadStatus parse_head(std::string_view bytes, size_t max_bytes, HeadParser& parser, size_t& consumed) {
  consumed = 0;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_bytes, UINT32_MAX)));
  parser.eager(false);
  // Fed as the socket reader does: the parser asks for more until the head is complete.
  while (!parser.is_header_done()) {
    boost::system::error_code ec;
    const size_t n = parser.put(boost::asio::const_buffer(bytes.data() + consumed, bytes.size() - consumed), ec);
    consumed += n;
    if (ec == bhttp::error::need_more) {
      if (consumed >= bytes.size() || n == 0) return HeadStatus::Closed;
      continue;
    }
    if (ec) return classify(ec);
  }
  // Beast applies its limit per read, not to the head as a whole, and lets a head end a
  // little past it; the bound promised to callers is exact.
  if (consumed > max_bytes) return HeadStatus::TooLarge;
  return HeadStatus::Complete;
}

std::string_view last_field(const RequestHead& head, std::string_view name) {
  std::string_view value;
  const beast::string_view wanted(name.data(), name.size());
  for (const auto& f : head)
    if (beast::iequals(f.name_string(), wanted)) value = std::string_view(f.value().data(), f.value().size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool valid_websocket_key(std::string_view key) {
  constexpr size_t kText = 24;   // 16 bytes: 22 characters and "=="
  constexpr size_t kDigits = 22;
  if (key.size() != kText || !key.ends_with("==")) return false;
  uint8_t bytes[18];  // what 24 characters can decode to
  const auto [written, read] = beast::detail::base64::decode(bytes, key.data(), key.size());
  return written == 16 && read == kDigits;
}

}  // namespace corvane::http
