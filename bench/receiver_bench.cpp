// Datagrams per second one core takes through the receive engine: each 1104-byte Data packet
// of one path in one session is handled and followed by the periodic pass, as the main loop
// does, with the delivered stream going to an output that only counts. Without protection,
// with the truncated MAC and with AEAD (AES-256-GCM).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/auth/protection.hpp"
#include "server/engine/admission.hpp"
#include "server/engine/receiver.hpp"

using namespace corvane;
using namespace corvane::receiver;

namespace {

enum class Mode { Plain, Mac, Aead };

class CountingRoute final : public ReplyRoute {
 public:
  Status<std::string> send_bytes(std::span<const uint8_t>) override { return Ok{}; }
};

const auth::PskKey& psk() {
  static const auth::PskKey k(std::vector<uint8_t>(32, 0x42));
  return k;
}

constexpr uint64_t kSession = 7;
constexpr uint8_t kPath = 1;
constexpr size_t kBatch = 4096;
constexpr uint64_t kGapUs = 100;  // 10,000 packets per second, about 88 Mbit/s

void run(benchmark::State& bs, Mode mode) {
  EngineSettings s;
  if (mode != Mode::Plain) s.fleet_key = psk();
  s.encryption_enabled = mode == Mode::Aead;
  ReceiverState state(s);
  auto route = std::make_shared<CountingRoute>();
  const auto addr = *transport::SocketAddr::parse("10.0.0.2:40000");
  uint64_t now = 1'000'000;
  state.clock = [&now] { return now; };
  AdmissionRequest req;
  req.fields = parse_handshake_fields({}, 200, 50, 30'000'000);
  req.fields.session_id = kSession;
  req.provisional_id = kPath;
  if (mode != Mode::Plain) req.psk = psk();
  req.src = addr;
  req.route = route;
  admit_handshake(state, req, now);
  const auto mac = auth::derive_data_mac_key(psk(), kSession, kPath);
  const auto aead = auth::derive_data_aead_key(psk(), kSession, kPath, s.cipher);

  std::vector<std::vector<uint8_t>> batch(kBatch);
  uint32_t next_seq = 0;
  auto refill = [&] {
    for (auto& wire : batch) {
      transport::Packet p{Bytes(std::vector<uint8_t>(transport::TX_PAYLOAD_BYTES, 0x47)), now, next_seq,
                          0, kPath, transport::PacketType::Data};
      wire = mode == Mode::Plain ? transport::encode_packet(p)
             : mode == Mode::Mac ? auth::encode_packet_mac(p, &mac)
                                 : auth::encode_packet_sealed(p, aead, next_seq);
      ++next_seq;
    }
  };
  size_t i = kBatch;
  for (auto _ : bs) {
    if (i == kBatch) {
      bs.PauseTiming();
      refill();
      i = 0;
      bs.ResumeTiming();
    }
    handle_datagram(state, IncomingDatagram{std::nullopt, Bytes(std::move(batch[i++])), addr, route}, now);
    periodic_pass(state, now);
    now += kGapUs;
  }
  bs.SetItemsProcessed(bs.iterations());
  bs.SetBytesProcessed(bs.iterations() * int64_t(transport::TX_PAYLOAD_BYTES));
  const SessionState& session = state.sessions.at(kSession);
  if (session.jb.total_received() != uint64_t(bs.iterations())) bs.SkipWithError("packets were lost on the way");
}

void BM_HandleDatagramPlain(benchmark::State& s) { run(s, Mode::Plain); }
void BM_HandleDatagramMac(benchmark::State& s) { run(s, Mode::Mac); }
void BM_HandleDatagramAead(benchmark::State& s) { run(s, Mode::Aead); }
BENCHMARK(BM_HandleDatagramPlain);
BENCHMARK(BM_HandleDatagramMac);
BENCHMARK(BM_HandleDatagramAead);

}  // namespace

BENCHMARK_MAIN();
