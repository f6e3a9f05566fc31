#pragma once
// One sliding-window repair: a GF(2^8) combination of the listed source symbols with
// coefficients drawn from the seed's stream (coefficients.hpp), in list order.

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"

namespace corvane::fec_sw {

struct SwRepair {
  std::vector<uint32_t> seqs;  // the combined sources, in coefficient order (oldest first)
  Bytes symbol;                // kSymbolSize bytes
  uint32_t repair_index = 0;   // repairs the encoder produced before this one; not read by receivers
  uint32_t seed = 0;
};

}  // namespace corvane::fec_sw
