// The administration API's request handling without sockets: routes, the bearer token, the
// port-map body, and whole requests answered through a fake engine on the command channel.
#include "server/frontends/admin.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/frontends/admin_server.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 false positive on coroutine frames

namespace corvane::admin {
namespace CORVANE_TEST_FILE_ID {
namespace asio = boost::asio;
using receiver::AdminCommand;

// Turns a route into text so that one table can compare all outcomes. The kick text carries the
// parsed id, which shows that the number was read correctly. The last return stands for the one
// outcome not tested for above it.
std::string route_name(const AdminRoute& r) {
  if (auto* k = std::get_if<RouteKick>(&r)) return "kick " + std::to_string(k->session_id);
  if (std::holds_alternative<RoutePortMapReplace>(r)) return "replace";
  if (std::holds_alternative<RoutePortMapList>(r)) return "list";
  if (std::holds_alternative<RouteNotFound>(r)) return "not found";
  return "method not allowed";
}

TEST(AdminRoute, MethodsAndPathsAreComparedExactly) {
  // The query string is cut off before the comparison, but a trailing slash or a lower-case method
  // is not forgiven. The session id must fit in 64 bits: 18446744073709551615 is taken and the
  // next number is not found. The id is judged before the method, so GET with 42 gives "method not
  // allowed" while GET with 4a gives "not found".
  const std::vector<std::array<std::string, 3>> cases = {
      {"GET", "/admin/v1/port-map", "list"},
      {"GET", "/admin/v1/port-map?x=1", "list"},
      {"PUT", "/admin/v1/port-map", "replace"},
      {"GET", "/admin/v1/port-map/", "not found"},
      {"DELETE", "/admin/v1/port-map", "method not allowed"},
      {"POST", "/admin/v1/port-map", "method not allowed"},
      {"get", "/admin/v1/port-map", "method not allowed"},
      {"POST", "/admin/v1/sessions/42/kick", "kick 42"},
      {"POST", "/admin/v1/sessions/+42/kick", "kick 42"},
      {"POST", "/admin/v1/sessions/18446744073709551615/kick", "kick 18446744073709551615"},
      {"POST", "/admin/v1/sessions/18446744073709551616/kick", "not found"},
      {"POST", "/admin/v1/sessions//kick", "not found"},
      {"POST", "/admin/v1/sessions/+/kick", "not found"},
      {"POST", "/admin/v1/sessions/-1/kick", "not found"},
      {"POST", "/admin/v1/sessions/4a/kick", "not found"},
      {"POST", "/admin/v1/sessions/kick", "not found"},
      {"GET", "/admin/v1/sessions/42/kick", "method not allowed"},
      {"GET", "/admin/v1/sessions/4a/kick", "not found"},
      {"GET", "/", "not found"},
  };
  for (const auto& [method, path, want] : cases) EXPECT_EQ(route_name(route(method, path)), want) << method << " " << path;
}

TEST(AdminToken, BearerFormsAndConstantTimeComparison) {
  // The scheme is accepted as "Bearer" or "bearer" but not in full capitals, and spaces around the
  // token are dropped.
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token("bearer   abc  "), "abc");
  EXPECT_EQ(bearer_token("BEARER abc"), std::nullopt);
  EXPECT_EQ(bearer_token("Basic abc"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearer"), std::nullopt);
  // A scheme followed by a space yields an empty token, which is distinct from no token at all;
  // the last check below shows that an empty token does not match.
  EXPECT_EQ(bearer_token("Bearer "), "");
  EXPECT_TRUE(token_matches("s3cret", "s3cret"));
  EXPECT_FALSE(token_matches("s3cre", "s3cret"));
  EXPECT_FALSE(token_matches("s3crett", "s3cret"));
  EXPECT_FALSE(token_matches("s3creT", "s3cret"));
  EXPECT_FALSE(token_matches("", "s3cret"));
}

TEST(AdminPortMapBody, AcceptsObjectsAndTriplesAndRefusesEverythingElse) {
  // Both forms of a binding may be mixed in one array. An object may hold its fields in any order
  // and unknown ones such as "extra" are ignored; a triple is read as device id, label id, port.
  // The second entry uses the largest u32 and u16 values.
  auto ok = parse_port_binding(
      R"( [{"monitor_port":7005,"label_id":1,"device_id":"x","extra":[1]}, ["y", 4294967295, 65535]] )");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].device_id, "x");
  EXPECT_EQ((*ok)[0].monitor_port, 7005);
  EXPECT_EQ((*ok)[1].label_id, 4294967295u);
  EXPECT_TRUE(parse_port_binding("[]"));

  // The second string only has to occur somewhere in the error, so the parser may add a position
  // or other context around it.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "unexpected end of input"},
      {"{}", "expected a sequence"},
      {R"([{"device_id":"x","label_id":1}])", "missing field `monitor_port`"},
      {R"([{"device_id":"x","label_id":1,"monitor_port":70000}])", "integer `70000`, expected u16"},
      {R"([{"device_id":"x","label_id":"1","monitor_port":7}])", "expected u32"},
      {R"([{"device_id":"x","label_id":-1,"monitor_port":7}])", "integer `-1`"},
      {R"([{"device_id":"x","label_id":1.5,"monitor_port":7}])", "floating point"},
      {R"([{"device_id":"x","label_id":1,"label_id":2,"monitor_port":7}])", "duplicate field `label_id`"},
      {R"([["x",1]])", "invalid length 2, expected struct PortBinding with 3 elements"},
      {R"([5])", "invalid type: integer `5`, expected struct PortBinding"},
      {R"([] x)", "syntax error"},
  };
  for (const auto& [body, want] : bad) {
    auto r = parse_port_binding(body);
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().find(want), std::string::npos) << body << " -> " << r.error();
  }
}

TEST(AdminPortMapBody, DeviceIdsAndTheMonitoringRange) {
  // Both ends belong to the range: 7099 and 7201 are accepted below, while 7100 and 7200 are
  // refused.
  const PortRange range{7100, 7200};
  const auto one = [&](std::string id, uint16_t port) {
    return parse_device_id({JsonBinding{std::move(id), 1, port}}, range);
  };
  auto ok = one("00112233-4455-6677-8899-AABBCCDDEEFF", 7099);
  ASSERT_TRUE(ok);
  // Ids are written back in lower case with hyphens, whichever accepted form they came in.
  EXPECT_EQ(port_map_json(*ok), R"([{"device_id":"00112233-4455-6677-8899-aabbccddeeff","label_id":1,"monitor_port":7099}])");
  EXPECT_EQ(port_map_json(*one("00112233445566778899aabbccddeeff", 7201)),
            R"([{"device_id":"00112233-4455-6677-8899-aabbccddeeff","label_id":1,"monitor_port":7201}])");
  for (uint16_t p : {7100, 7200}) {
    auto r = one("00112233445566778899aabbccddeeff", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::get<PortInRange>(r.error()).port, p);
  }
  // 31 digits, 33 digits, and 32 characters of which one is not hexadecimal. The error must return
  // the text exactly as given, since the handler shows it to the client.
  for (const std::string id : {"00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
                               "0011223344556677889Xaabbccddeeff"}) {
    auto r = one(id, 1);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(std::get<BadDeviceId>(r.error()).text, id);
  }
  // Without a range every port is accepted, 0 and duplicates included.
  EXPECT_TRUE(parse_device_id({{"00112233445566778899aabbccddeeff", 1, 0}, {"00112233445566778899aabbccddeeff", 1, 0}},
                              std::nullopt));
  EXPECT_EQ(port_map_json({}), "[]");
}

// The engine's side of the command channel, as the main loop answers.
struct FakeEngine {
  std::vector<PortBinding> port_map;
  // The only session that a kick finds; any other id is answered with false, which the handler
  // turns into 404.
  std::set<uint64_t> sessions{42};
  // When set, a command is taken off the channel and destroyed without an answer.
  bool drop_replies = false;
  // Counts every command received, answered or not, so a test can prove that a refused request
  // stopped before the channel.
  int commands = 0;
};

// Serves commands one at a time until receive yields none. The engine is passed by pointer and
// must outlive the loop; call() runs the loop on the caller's thread, so the fields need no lock.
asio::awaitable<void> engine_loop(async::Receiver<AdminCommand> rx, FakeEngine* e) {
  while (auto cmd = co_await rx.receive()) {
    ++e->commands;
    if (e->drop_replies) continue;
    std::visit(
        [e](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, receiver::KickCommand>)
            (void)c.reply.try_send(e->sessions.contains(c.session_id));
          else if constexpr (std::is_same_v<C, receiver::SetPortMapCommand>) {
            e->port_map = c.bindings;
            (void)c.reply.try_send(receiver::AdminAck{});
          } else
            (void)c.reply.try_send(e->port_map);
        },
        *cmd);
  }
}

// The parameters are taken by value so that they live in the coroutine frame while handle_request
// is suspended. The expected token is fixed here and matches the default in req().
asio::awaitable<std::string> ask(AdminRequest req, CommandSender tx, std::optional<PortRange> range) {
  auto r = co_await handle_request(req, "s3cret", tx, range);
  co_return r;
}

// Answers one request from start to finish. The io_context and the channel are new for each call,
// but the FakeEngine belongs to the test, so a port map stored by one call is seen by the next.
std::string call(FakeEngine& e, AdminRequest req, std::optional<PortRange> range = std::nullopt,
                 bool engine_gone = false) {
  asio::io_context io;
  auto [tx, rx] = async::bounded<AdminCommand>(receiver::kAdminCapacity, std::make_shared<async::Notify>());
  // Assigning an empty receiver destroys the real receiving end before the request starts, so the
  // handler meets a channel that nobody reads.
  if (engine_gone)
    rx = async::Receiver<AdminCommand>();
  else
    asio::co_spawn(io, engine_loop(std::move(rx), &e), asio::detached);
  // The sender is moved into the request's coroutine, so call() keeps no usable copy of it. The
  // future is read only after run() returns; reading it earlier would block the thread that has to
  // produce the answer.
  auto answer = asio::co_spawn(io, ask(std::move(req), std::move(tx), range), asio::use_future);
  io.run();
  return answer.get();
}

// The token is the bare value, as bearer_token returns it, and nullopt stands for a request
// without one. By default the request is authorised and has no body.
AdminRequest req(std::string method, std::string path, std::optional<std::string> token = "s3cret",
                 std::string body = "") {
  return {std::move(method), std::move(path), std::move(token), std::move(body)};
}

// Skips the nine characters of "HTTP/1.1 " and stops at the first line end, so "HTTP/1.1 204 No
// Content" gives "204 No Content".
std::string status_of(const std::string& response) { return response.substr(9, response.find("\r\n") - 9); }
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

TEST(AdminHandler, AuthorisationComesFirstThenTheRouteThenTheEngine) {
  FakeEngine e;
  // The path does not exist either, yet the answer is 401: without the token a client cannot learn
  // which routes there are. The same path with the token gives 404 below.
  EXPECT_EQ(call(e, req("GET", "/nowhere", std::nullopt)),
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
            "unauthorized\n");
  EXPECT_EQ(status_of(call(e, req("GET", "/admin/v1/port-map", "s3cre"))), "401 Unauthorized");
  EXPECT_EQ(e.commands, 0) << "nothing reaches the engine without the token";
  EXPECT_EQ(call(e, req("GET", "/nowhere")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
            "not found\n");
  EXPECT_EQ(body_of(call(e, req("DELETE", "/admin/v1/port-map"))), "method not allowed\n");

  EXPECT_EQ(call(e, req("POST", "/admin/v1/sessions/42/kick")),
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The route is valid here and the engine reports the session as unknown, so the body differs
  // from the "not found" of an unknown path.
  const auto unknown = call(e, req("POST", "/admin/v1/sessions/43/kick"));
  EXPECT_EQ(status_of(unknown), "404 Not Found");
  EXPECT_EQ(body_of(unknown), "session not found\n");

  EXPECT_EQ(call(e, req("GET", "/admin/v1/port-map")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
  const std::string body = R"([{"device_id":"00112233-4455-6677-8899-AABBCCDDEEFF","label_id":1,"monitor_port":7005}])";
  // Port 7005 lies outside 7100 to 7200, so the map passes the range check and replaces the
  // engine's list.
  EXPECT_EQ(status_of(call(e, req("PUT", "/admin/v1/port-map", "s3cret", body), PortRange{7100, 7200})),
            "204 No Content");
  EXPECT_EQ(body_of(call(e, req("GET", "/admin/v1/port-map"))),
            R"([{"device_id":"00112233-4455-6677-8899-aabbccddeeff","label_id":1,"monitor_port":7005}])");
}

TEST(AdminHandler, RefusedBodiesNeverReachTheEngine) {
  FakeEngine e;
  const PortRange range{7100, 7200};
  const auto put = [&](std::string body) { return call(e, req("PUT", "/admin/v1/port-map", "s3cret", body), range); };
  const auto conflict = put(R"([["00112233445566778899aabbccddeeff",1,7150]])");
  EXPECT_EQ(status_of(conflict), "409 Conflict");
  EXPECT_EQ(body_of(conflict), "port 7150 overlaps monitor_port_range\n");
  // Both entries are bad, the first by its id and the second by its port; the answer is the 400
  // for the id, not the 409 for the port.
  const auto bad_id = put(R"([["not-a-device",1,7000],["00112233445566778899aabbccddeeff",1,7150]])");
  EXPECT_EQ(status_of(bad_id), "400 Bad Request");
  EXPECT_EQ(body_of(bad_id), "invalid device_id: not-a-device\n");
  const auto bad_json = put("");
  EXPECT_EQ(status_of(bad_json), "400 Bad Request");
  EXPECT_TRUE(body_of(bad_json).starts_with("invalid JSON: ")) << bad_json;
  EXPECT_EQ(e.commands, 0);
}

TEST(AdminHandler, AnEngineThatIsGoneOrDropsTheReplyGives503) {
  FakeEngine e;
  const auto gone = call(e, req("GET", "/admin/v1/port-map"), std::nullopt, true);
  EXPECT_EQ(status_of(gone), "503 Service Unavailable");
  EXPECT_EQ(body_of(gone), "server shutting down\n");
  e.drop_replies = true;
  EXPECT_EQ(status_of(call(e, req("POST", "/admin/v1/sessions/42/kick"))), "503 Service Unavailable");
  // Only the second request was counted: the first found no engine, while the kick was received
  // and left unanswered. A 503 therefore does not tell the client that the engine never saw its
  // command.
  EXPECT_EQ(e.commands, 1);
}

}  // namespace
}  // namespace corvane::admin
