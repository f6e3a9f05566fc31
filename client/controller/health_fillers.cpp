#include "client/controller/health_fillers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::health_fillers {

uint64_t keepalive_interval_us(double pps) noexcept {
  if (!(pps > 0.0)) return std::numeric_limits<uint64_t>::max();
  return uint64_t(1e6 / std::min(pps, 10.0));
}

uint64_t probe_interval_us(double hz) noexcept {
  const double h = std::isnan(hz) ? 0.1 : std::max(hz, 0.1);
  return uint64_t(1e6 / h);
}

bool wants_keepalive(const FillerPath& p, const CostFilter& cost) noexcept {
  return p.handshake_confirmed && cost.enabled && cost.frontier && p.cost_tier > *cost.frontier &&
         (p.health == PathHealthState::Active || p.health == PathHealthState::PotentiallyFailed);
}

bool wants_probe(const FillerPath& p) noexcept { return p.handshake_confirmed && p.health == PathHealthState::Probing; }

sender::TxPacket filler_packet(uint64_t now_us) {
  static const Bytes kPayload(std::vector<uint8_t>{0x00});
  sender::TxPacket t;
  t.payload = kPayload;
  t.enqueued_us = now_us;
  t.filler = 1;
  return t;
}

}  // namespace corvane::health_fillers
