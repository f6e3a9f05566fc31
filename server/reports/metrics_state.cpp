#include "server/reports/metrics_state.hpp"

#include <mutex>
#include <utility>

namespace corvane::receiver {

MetricsCounters ServerMetricsState::counters() const {
  std::shared_lock lock(counters_mu_);
  return counters_;
}

DashboardSnapshot ServerMetricsState::snapshot() const {
  std::shared_lock lock(snapshot_mu_);
  return snapshot_;
}

void ServerMetricsState::publish_counters(MetricsCounters c) {
  // The old rows are freed after the lock is released.
  {
    std::unique_lock lock(counters_mu_);
    std::swap(counters_, c);
  }
}

void ServerMetricsState::publish_snapshot(DashboardSnapshot s) {
  {
    std::unique_lock lock(snapshot_mu_);
    std::swap(snapshot_, s);
  }
}

}  // namespace corvane::receiver
