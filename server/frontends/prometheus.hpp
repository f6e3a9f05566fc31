#pragma once
// The Prometheus text exposition of the server's published counters: the build block, the
// fourteen scalar families and five per-sender lines for each sender row. Rendering works
// on a copy of the published record and touches nothing of the engine.

#include <string>
#include <string_view>

#include "server/reports/metrics_state.hpp"

namespace corvane::metrics {

inline constexpr std::string_view kLogTarget = "corvane_server::metrics";

struct BuildLabels {
  std::string_view version;
  std::string_view target;
  std::string_view built;
};
BuildLabels program_build_labels() noexcept;

// A label value as the exposition format wants it: backslash, double quote and line feed
// escaped, so that no registry name or MAC text can break a line or a label.
std::string escape_label(std::string_view value);

std::string render_prometheus(const receiver::MetricsCounters& c, const BuildLabels& build);

// The whole answer around `body`: the server closes after it.
std::string prometheus_response(std::string_view body);

}  // namespace corvane::metrics
