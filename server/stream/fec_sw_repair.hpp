#pragma once
// Reading the two sliding-window repair payloads, FecSw (a run of consecutive sources) and
// FecSwV2 (sources listed one by one), into the repair the session's decoder takes. Pure:
// the receive engine counts, logs and hands the result on.

#include <cstddef>
#include <string>

#include "common/bytes.hpp"
#include "common/fec_sw/repair.hpp"
#include "common/result.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::receiver {

struct FecDecodeError {
  enum class Kind { Truncated, InvalidWindow, SymbolSizeMismatch };
  Kind kind = Kind::Truncated;
  size_t expected = 0;  // SymbolSizeMismatch: the receiver's symbol size
  size_t got = 0;       // SymbolSizeMismatch: the symbol length the payload carries

  friend bool operator==(const FecDecodeError&, const FecDecodeError&) = default;
};

// The error's debug form, as logged in the field `e`: "Truncated", "InvalidWindow",
// "SymbolSizeMismatch { expected: 1104, got: 1000 }".
std::string to_string(const FecDecodeError& e);

inline constexpr size_t FEC_SW_FIXED_LEN = 13;
using transport::FEC_SW_V2_FIXED_LEN;  // 9

// FecSw (0x07): u32 not read, u32 first_seq, u8 P, u32 seed, symbol. Checks, first failure
// wins: shorter than 13 (Truncated), symbol length not symbol_size (SymbolSizeMismatch),
// P = 0 (InvalidWindow). Sources are first_seq + i, wrapping.
Result<fec_sw::SwRepair, FecDecodeError> parse_fec_sw(const Bytes& payload, size_t symbol_size);

// FecSwV2 (0x08): u32 repair index, u8 P, u32 seed, P x u32 sources, symbol. Checks: shorter
// than 9 (Truncated), P = 0 (InvalidWindow), shorter than 9 + 4P (Truncated), symbol length
// not symbol_size (SymbolSizeMismatch).
Result<fec_sw::SwRepair, FecDecodeError> parse_fec_sw_v2(const Bytes& payload, size_t symbol_size);

}  // namespace corvane::receiver
