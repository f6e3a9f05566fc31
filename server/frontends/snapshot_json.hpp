#pragma once
// The JSON texts of the dashboard: the feed object pushed to every WebSocket client and the
// bare session array of "/sessions". Compact, keys in a fixed order, u64 written exactly,
// doubles in their shortest round-trip form (1.0, 0.25, 1e+300), NaN and infinities as null,
// strings escaped with invalid UTF-8 replaced by U+FFFD, absent optionals as null.

#include <optional>
#include <span>
#include <string>

#include "server/reports/metrics_state.hpp"

namespace corvane::metrics {

using receiver::DashboardSnapshot;
using receiver::SenderSnapshot;
using receiver::SessionSnapshot;

// Appends the rows as one JSON array to `out`. Nothing is appended on failure (which only
// an allocation failure can cause).
bool snapshot_to_json(std::span<const SessionSnapshot> sessions, std::string& out);

// {"timestamp_ms":N,"sessions":[...]}; none on failure (the tick then sends nothing).
std::optional<std::string> feed_json(const DashboardSnapshot& snapshot);

// The "/sessions" body: the array alone, "[]" on failure.
std::string sessions_json(std::span<const SessionSnapshot> sessions);

}  // namespace corvane::metrics
