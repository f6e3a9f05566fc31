#include "server/stream/fec_sw_repair.hpp"

#include <fmt/format.h>

#include "common/byte_io.hpp"

namespace corvane::receiver {
namespace {

FecDecodeError error(FecDecodeError::Kind k) { return FecDecodeError{k, 0, 0}; }

}  // namespace

std::string to_string(const FecDecodeError& e) {
  switch (e.kind) {
    case FecDecodeError::Kind::Truncated:
      return "Truncated";
    case FecDecodeError::Kind::InvalidWindow:
      return "InvalidWindow";
    case FecDecodeError::Kind::SymbolSizeMismatch:
      return fmt::format("SymbolSizeMismatch {{ expected: {}, got: {} }}", e.expected, e.got);
  }
  return "Unknown";
}

Result<fec_sw::SwRepair, FecDecodeError> parse_fec_sw(const Bytes& payload, size_t symbol_size) {
  const auto p = payload.span();
  if (p.size() < FEC_SW_FIXED_LEN) return error(FecDecodeError::Kind::Truncated);
  const size_t got = p.size() - FEC_SW_FIXED_LEN;
  if (got != symbol_size) return FecDecodeError{FecDecodeError::Kind::SymbolSizeMismatch, symbol_size, got};
  const size_t count = p[8];
  if (count == 0) return error(FecDecodeError::Kind::InvalidWindow);
  fec_sw::SwRepair r;
  const uint32_t first = load_le32(&p[4]);
  r.seqs.reserve(count);
  for (size_t i = 0; i < count; ++i) r.seqs.push_back(first + uint32_t(i));
  r.seed = load_le32(&p[9]);
  r.symbol = payload.slice(FEC_SW_FIXED_LEN);
  return r;
}

Result<fec_sw::SwRepair, FecDecodeError> parse_fec_sw_v2(const Bytes& payload, size_t symbol_size) {
  const auto p = payload.span();
  if (p.size() < FEC_SW_V2_FIXED_LEN) return error(FecDecodeError::Kind::Truncated);
  const size_t count = p[4];
  if (count == 0) return error(FecDecodeError::Kind::InvalidWindow);
  const size_t list_end = FEC_SW_V2_FIXED_LEN + 4 * count;
  if (p.size() < list_end) return error(FecDecodeError::Kind::Truncated);
  const size_t got = p.size() - list_end;
  if (got != symbol_size) return FecDecodeError{FecDecodeError::Kind::SymbolSizeMismatch, symbol_size, got};
  fec_sw::SwRepair r;
  r.repair_index = load_le32(&p[0]);
  r.seed = load_le32(&p[5]);
  r.seqs.reserve(count);
  for (size_t i = 0; i < count; ++i) r.seqs.push_back(load_le32(&p[FEC_SW_V2_FIXED_LEN + 4 * i]));
  r.symbol = payload.slice(list_end);
  return r;
}

}  // namespace corvane::receiver
