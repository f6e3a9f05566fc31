#pragma once
// RaptorQ's constant tables: the four random tables behind Rand and the systematic-index
// table that gives every supported source-block size K' its J, S, H and W.

#include <cstdint>

namespace corvane::fec_rq::tables {

struct SystematicRow {
  uint32_t k_prime, j, s, h, w;
};

inline constexpr int kSystematicRows = 477;

extern const uint32_t kV[4][256];
extern const SystematicRow kSystematic[kSystematicRows];

}  // namespace corvane::fec_rq::tables
