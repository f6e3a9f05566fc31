// A live session for browser tests: three test peers (sender ids 1 to 3) of one session
// stream data to a running corvane-server until the process is ended. When the server
// stops answering (it was stopped), each peer handshakes again until the server is back.
//   corvane_session_feed <server ip:port> <session id>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/transport/socket_addr.hpp"
#include "tests/support/test_peer.hpp"

using namespace std::chrono_literals;
using corvane::transport::PacketType;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <server ip:port> <session id>\n", argv[0]);
    return 2;
  }
  const auto server = corvane::transport::SocketAddr::parse(argv[1]);
  if (!server) {
    std::fprintf(stderr, "bad server address %s\n", argv[1]);
    return 2;
  }
  const uint64_t session = std::strtoull(argv[2], nullptr, 0);

  struct Path {
    std::unique_ptr<corvane::test::TestPeer> peer;
    uint8_t id;
    bool up = false;
    size_t acks = 0;
    std::chrono::steady_clock::time_point last_ack{};
  };
  std::vector<Path> paths;
  for (uint8_t id = 1; id <= 3; ++id) paths.push_back({std::make_unique<corvane::test::TestPeer>(*server), id});

  uint32_t seq = 0;
  std::vector<uint8_t> chunk(1316);
  for (uint64_t round = 0;; ++round) {
    const auto now = std::chrono::steady_clock::now();
    for (auto& p : paths) {
      if (!p.up) {
        // A fresh peer (new socket): the restarted server knows nothing of the old one.
        p.peer = std::make_unique<corvane::test::TestPeer>(*server);
        if (!p.peer->handshake(session, p.id, 500, 50, 1s)) continue;
        p.up = true;
        p.acks = 0;
        p.last_ack = now;
        std::fprintf(stderr, "path %u up\n", unsigned(p.id));
      }
      // Rates differ per path so that the graphs differ: about 0.3, 0.6 and 0.9 Mbit/s.
      for (unsigned k = 0; k < p.id; ++k) {
        for (auto& b : chunk) b = uint8_t(seq + k);
        p.peer->send_data(seq++, chunk);
      }
      if (round % 10 == 0) {
        p.peer->send_time_sync();
        p.peer->send_probe_rtt(round);
      }
      const size_t acks = p.peer->replies(PacketType::RttAck).size();
      if (acks != p.acks) {
        p.acks = acks;
        p.last_ack = now;
      } else if (now - p.last_ack > 3s) {
        std::fprintf(stderr, "path %u lost the server\n", unsigned(p.id));
        p.up = false;
      }
    }
    std::this_thread::sleep_for(30ms);
  }
}
