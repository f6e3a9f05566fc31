// Drives the sliding-window decoder with arbitrary sequences of sources, repairs, recoveries
// and trims, over sequence numbers that cross the u32 wrap and lists with repeats. Nothing
// may crash or read out of bounds. When the first byte is even every repair is genuine
// (built from the same chunks the sources carry), and then every recovered chunk must be
// exactly the one that was combined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/fec_sw/coefficients.hpp"
#include "common/fec_sw/decoder.hpp"
#include "common/fec_sw/gf256.hpp"

using namespace corvane;
using namespace corvane::fec_sw;

namespace {

std::vector<uint8_t> truth(uint32_t seq) {
  std::vector<uint8_t> c((seq * 7919u) % (kMaxChunkLen + 1));
  for (size_t i = 0; i < c.size(); ++i) c[i] = uint8_t(seq ^ (i * 31));
  return c;
}

struct Reader {
  std::span<const uint8_t> d;
  size_t pos = 0;
  bool done() const { return pos >= d.size(); }
  uint8_t u8() { return done() ? 0 : d[pos++]; }
  uint32_t u32() { return uint32_t(u8()) | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{{data, size}};
  const bool genuine = in.u8() % 2 == 0;
  const uint32_t base = 0xFFFFFFC0u;
  auto seq_of = [&](uint8_t b) { return base + (b % 128); };
  FecSwDecoder d;
  while (!in.done()) {
    switch (in.u8() % 4) {
      case 0: {
        const uint32_t seq = seq_of(in.u8());
        d.add_source(seq, truth(seq));
        break;
      }
      case 1: {
        const size_t n = in.u8() % 48;
        std::vector<uint32_t> seqs;
        for (size_t i = 0; i < n; ++i) seqs.push_back(seq_of(in.u8()));
        const uint32_t seed = in.u32();
        std::vector<uint8_t> symbol(kSymbolSize, 0);
        if (genuine) {
          const auto c = coefficients(seed, seqs.size());
          for (size_t i = 0; i < seqs.size(); ++i) {
            Symbol s;
            frame_symbol(truth(seqs[i]), s);
            gf256::mul_add(c[i], s.data(), symbol.data(), kSymbolSize);
          }
        } else {
          symbol.resize(in.u8() * 8u);
          for (auto& b : symbol) b = in.u8();
        }
        d.add_repair(seqs, seed, symbol);
        break;
      }
      case 2:
        for (const auto& r : d.recover()) {
          if (r.chunk.size() > kMaxChunkLen) std::abort();
          if (genuine && r.chunk.to_vector() != truth(r.seq)) std::abort();
        }
        break;
      case 3:
        d.trim(seq_of(in.u8()));
        break;
    }
    if (d.repair_count() > FecSwDecoder::kMaxRepairs) std::abort();
  }
  if (genuine && d.inconsistent_recoveries() != 0) std::abort();
  return 0;
}
