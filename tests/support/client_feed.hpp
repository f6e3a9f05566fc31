#pragma once
// The client's own account of what it sent on each path, read live from its metrics feed
// (a WebSocket on the client's namespace's loopback) by a thread that joined that namespace.
// A lab test counts the stream by these figures rather than by what crossed a link: a
// link also carries pings, time sync, keepalives, FEC and resends, and how many of those a
// window holds moves with the machine's load.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

// One path as one text of the feed gives it.
struct PathCounts {
  uint64_t data = 0;     // data packets first sent on the path (`packets_sent`)
  uint64_t resends = 0;  // resends sent on it, of its own copies or other paths' (`retransmits`)
};

struct FeedSample {
  std::chrono::steady_clock::time_point at;  // when the test received the text
  std::string router;                        // the cost router's state (`cost_router_state`)
  std::map<std::string, PathCounts> paths;   // by interface name
};

// What changed between two samples of one window, and every router state the window saw.
struct FeedWindow {
  std::map<std::string, PathCounts> sent;  // per interface: counts at the end less those at the start
  std::set<std::string> routers;
  size_t samples = 0;
  PathCounts of(const std::string& iface) const {
    const auto it = sent.find(iface);
    return it == sent.end() ? PathCounts{} : it->second;
  }
  // The share of the data packets in `sent` that `iface` carried, in percent (0 when none).
  double data_share_pct(const std::string& iface) const;
  // "eth0 data 812 resends 3, wwan0 data 0 resends 41; router PrimaryOnly"
  std::string text() const;
};

class ClientFeed {
 public:
  // Reads ws://127.0.0.1:`port`/ inside network namespace `ns`, connecting again every 100 ms
  // until the client listens; every text is kept.
  ClientFeed(const std::string& ns, uint16_t port);
  ~ClientFeed();
  ClientFeed(const ClientFeed&) = delete;
  ClientFeed& operator=(const ClientFeed&) = delete;

  // The first sample received after `after` for which `pred` holds, waiting at most `limit`.
  template <class Pred>
  std::optional<FeedSample> wait_for(Pred pred, std::chrono::steady_clock::duration limit,
                                     std::chrono::steady_clock::time_point after = {}) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    size_t seen = 0;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        for (; seen < samples_.size(); ++seen)
          if (samples_[seen].at > after && pred(samples_[seen])) return samples_[seen];
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The samples received between `from` and `to`: counts from the first to the last of them.
  FeedWindow window(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const;
  size_t samples() const;
  std::string error() const;  // why the reader ended, when it did

 private:
  void run(const std::string& ns, uint16_t port);

  mutable std::mutex mu_;
  std::vector<FeedSample> samples_;
  std::string error_;
  int fd_ = -1;  // the connected socket, for the destructor to shut down
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace corvane::test
