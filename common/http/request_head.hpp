#pragma once
// Reading one HTTP/1.1 request head from a peer that may be slow, silent or hostile. The
// head is read whole, within a size bound and a time bound, by Beast's request parser, so
// header names match case-insensitively and a head split over many TCP writes is put
// together. The body (when there is one) stays in the buffer and the parser for the caller.
//
// Shared by every HTTP and WebSocket front end of both programs. The classification is
// kept apart from the socket code so that it can be tested and fuzzed without sockets.

#include <utility>  // before the Asio headers

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace corvane::http {

namespace beast = boost::beast;

using RequestHead = beast::http::request<beast::http::empty_body>;
using HeadParser = beast::http::request_parser<beast::http::empty_body>;

struct HeadLimits {
  size_t max_bytes = 16 * 1024;                 // the whole head, request line included
  // From the accept to the end of the head. A client sends its head at once, in one or two
  // segments; a peer that trickles it holds a connection slot only this long, so that while
  // every slot is held by such peers a waiting scraper still gets one well within its own
  // time-out (Prometheus gives up after 10 s).
  std::chrono::milliseconds timeout{3'000};
};

enum class HeadStatus {
  Complete,   // the whole head is in the parser
  Closed,     // the peer closed before the head was complete (or sent nothing at all)
  TooLarge,   // the head outgrew `max_bytes` (or a body outgrew the parser's body limit)
  TimedOut,   // the head was not complete within `timeout`
  Malformed,  // not an HTTP/1.x request head
  ReadError,  // the socket failed
};

std::string_view to_string(HeadStatus s) noexcept;

// What an error of a Beast read means for the request.
HeadStatus classify(const boost::system::error_code& ec) noexcept;

// Parses a head from bytes that are all there: Complete with `parser` holding the head,
// Closed when the bytes end before the head does, TooLarge or Malformed. `consumed` is the
// length of the head in bytes when Complete. For tests and fuzzing; no I/O.
HeadStatus parse_head(std::string_view bytes, size_t max_bytes, HeadParser& parser, size_t& consumed);

// Reads one request head from `stream` into `parser`, reading through `buffer` (bytes beyond
// the head stay in it). The time bound is armed on `stream` and left armed, so the caller's
// next read (a body) shares it; the caller re-arms it before writing.
boost::asio::awaitable<HeadStatus> read_request_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     HeadParser& parser, const HeadLimits& limits);

// The value of the last field called `name` (any case), trimmed; empty when absent.
std::string_view last_field(const RequestHead& head, std::string_view name);

// Whether a WebSocket upgrade's Sec-WebSocket-Key is what the protocol asks for: the padded
// base64 text of 16 bytes. The handshake layer only checks that the key is there and short.
bool valid_websocket_key(std::string_view key);

}  // namespace corvane::http
