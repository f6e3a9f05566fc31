#pragma once
// The text of one message of the client's metrics feed: one copy of the live metrics state
// as a compact JSON object, keys in the state's field order. Tools outside the program parse
// it, so every number's form is fixed: integers in plain decimal; real numbers in the
// shortest form that reads back the same, positional from 1e-5 up to below 1e16 (always with
// a fraction: 5.0, 0.00002), otherwise with an exponent that carries its sign (1e+16,
// 2.5e-7); NaN and infinities as null.

#include <string>

#include "client/shared/metrics_state.hpp"

namespace corvane::metrics_ws {

std::string feed_json(const controller::ClientMetricsState& state);

// One real number as the feed writes it.
std::string json_number(double v);
// One text as a JSON string, quotes included.
std::string json_string(const std::string& s);

}  // namespace corvane::metrics_ws
