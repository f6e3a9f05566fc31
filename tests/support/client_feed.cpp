#include "tests/support/client_feed.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::optional<FeedSample> parse_sample(const std::string& text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  FeedSample s;
  s.at = std::chrono::steady_clock::now();
  s.router = j.value("cost_router_state", "");
  for (const auto& i : j.value("interfaces", nlohmann::json::array()))
    s.paths[i.value("name", "")] = {i.value("packets_sent", uint64_t(0)), i.value("retransmits", uint64_t(0))};
  return s;
}

// What a counter grew by. A path removed and added again starts its counts afresh: then all
// it counts now was sent since.
uint64_t grown(uint64_t before, uint64_t after) { return after >= before ? after - before : after; }

}  // namespace

double FeedWindow::data_share_pct(const std::string& iface) const {
  uint64_t all = 0;
  for (const auto& [name, c] : sent) all += c.data;
  const auto it = sent.find(iface);
  return all == 0 || it == sent.end() ? 0.0 : 100.0 * double(it->second.data) / double(all);
}

std::string FeedWindow::text() const {
  std::string s;
  for (const auto& [name, c] : sent) s += fmt::format("{}{} data {} resends {}", s.empty() ? "" : ", ", name, c.data, c.resends);
  std::string states;
  for (const auto& r : routers) states += (states.empty() ? "" : " ") + r;
  return s + fmt::format("; router {}; {} feed texts", states, samples);
}

ClientFeed::ClientFeed(const std::string& ns, uint16_t port) : thread_([this, ns, port] { run(ns, port); }) {}

ClientFeed::~ClientFeed() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends the blocked read
  }
  thread_.join();
}

FeedWindow ClientFeed::window(std::chrono::steady_clock::time_point from,
                              std::chrono::steady_clock::time_point to) const {
  std::lock_guard lock(mu_);
  FeedWindow w;
  const FeedSample* first = nullptr;
  const FeedSample* last = nullptr;
  for (const FeedSample& s : samples_) {
    if (s.at < from || s.at > to) continue;
    if (!first) first = &s;
    last = &s;
    w.routers.insert(s.router);
    ++w.samples;
  }
  if (!first) return w;
  for (const auto& [name, end] : last->paths) {
    const auto start = first->paths.find(name);
    const PathCounts before = start == first->paths.end() ? PathCounts{} : start->second;
    w.sent[name] = {grown(before.data, end.data), grown(before.resends, end.resends)};
  }
  return w;
}

size_t ClientFeed::samples() const {
  std::lock_guard lock(mu_);
  return samples_.size();
}

std::string ClientFeed::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void ClientFeed::run(const std::string& ns, uint16_t port) {
  // This thread alone joins the namespace: its sockets live there.
  const int ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  const bool joined = ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) == 0;
  if (ns_fd >= 0) ::close(ns_fd);
  if (!joined) {
    std::lock_guard lock(mu_);
    error_ = "cannot join network namespace " + ns;
    return;
  }
  asio::io_context ctx;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    tcp::socket socket(ctx);
    beast::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) {  // the client does not listen yet (or any more)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      fd_ = socket.native_handle();
    }
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    ws.handshake("127.0.0.1", "/", ec);
    beast::flat_buffer buffer;
    while (!ec) {
      ws.read(buffer, ec);
      if (ec) break;
      auto sample = parse_sample(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      if (!sample) continue;
      std::lock_guard lock(mu_);
      samples_.push_back(std::move(*sample));
    }
    std::lock_guard lock(mu_);
    fd_ = -1;  // before the socket closes with `ws`
    error_ = ec.message();
  }
}

}  // namespace corvane::test
