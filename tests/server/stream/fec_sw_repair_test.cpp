/*
 * Builds repair payloads byte by byte and checks what the two server parsers make of them: the
 * exact error for a malformed payload, or a symbol of S bytes for a well-formed one. The table
 * tests feed rows from the two payload builders through one shared checker, with a flag choosing
 * the parser. A sweep over shortened payloads and a round trip from the client's encoder through
 * the parser into the decoder complete the picture.
 */
#include "server/stream/fec_sw_repair.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/byte_io.hpp"
#include "common/fec_sw/decoder.hpp"
#include "common/fec_sw/encoder.hpp"
#include "common/transport/payloads.hpp"

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using Kind = FecDecodeError::Kind;
constexpr size_t S = fec_sw::kSymbolSize;

// The header takes 4 + 4 + 1 + 4 = 13 bytes and lists no sequence numbers: the parser derives them
// from first and count.
std::vector<uint8_t> fec_sw_payload(uint32_t first, uint8_t count, uint32_t seed, size_t symbol_len) {
  ByteWriter w;
  w.u32(0xAAAAAAAA).u32(first).u8(count).u32(seed).zeros(symbol_len);
  return w.take();
}

// count is what the header claims and listed is how many numbers really follow, so a row can make
// the two disagree. With count 3, listed 2 and 3 symbol bytes the payload is 9 + 8 + 3 = 20 bytes,
// one short of the 21 its list needs.
std::vector<uint8_t> fec_sw_v2_payload(uint8_t count, size_t listed, size_t symbol_len) {
  ByteWriter w;
  w.u32(7).u8(count).u32(0x01020304);
  for (size_t i = 0; i < listed; ++i) w.u32(uint32_t(100 + i));
  w.zeros(symbol_len);
  return w.take();
}

struct Case {
  const char* name;
  std::vector<uint8_t> payload;
  std::optional<FecDecodeError> error;  // none: parses
};

// A failed ASSERT returns from this helper only, before the absent error or value is read, and the
// caller's loop goes on to the next row.
void check(const Case& c, bool v2) {
  const Bytes payload(c.payload);
  const auto r = v2 ? parse_fec_sw_v2(payload, S) : parse_fec_sw(payload, S);
  if (c.error) {
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), *c.error) << c.name << ": " << to_string(r.error());
  } else {
    ASSERT_TRUE(r.ok()) << c.name << ": " << to_string(r.error());
    EXPECT_EQ(r->symbol.size(), S);
  }
}

TEST(FecSwRepairParse, FecSwTable) {
  // The row with both a 1000-byte symbol and P 0 pins the order of the checks: the symbol size is
  // reported ahead of the empty window.
  const Case cases[] = {
      {"12 bytes", std::vector<uint8_t>(12), FecDecodeError{Kind::Truncated}},
      {"header only", fec_sw_payload(1, 3, 9, 0), FecDecodeError{Kind::SymbolSizeMismatch, S, 0}},
      {"P 0", fec_sw_payload(1, 0, 9, S), FecDecodeError{Kind::InvalidWindow}},
      {"1000-byte symbol", fec_sw_payload(1, 3, 9, 1000), FecDecodeError{Kind::SymbolSizeMismatch, S, 1000}},
      {"1000-byte symbol, P 0", fec_sw_payload(1, 0, 9, 1000), FecDecodeError{Kind::SymbolSizeMismatch, S, 1000}},
      {"symbol one too long", fec_sw_payload(1, 3, 9, S + 1), FecDecodeError{Kind::SymbolSizeMismatch, S, S + 1}},
      {"well-formed", fec_sw_payload(1, 3, 9, S), std::nullopt},
  };
  for (const auto& c : cases) check(c, false);

  // A run of sources wraps with the stream's counter.
  const auto r = parse_fec_sw(Bytes(fec_sw_payload(0xFFFFFFFE, 4, 0xBEEF, S)), S);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->seqs, (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 0, 1}));
  EXPECT_EQ(r->seed, 0xBEEFu);
}

TEST(FecSwRepairParse, FecSwV2Table) {
  // Here P 0 comes first: its 11 trailing bytes are no valid symbol either, yet InvalidWindow is
  // expected.
  const Case cases[] = {
      {"8 bytes", std::vector<uint8_t>(8), FecDecodeError{Kind::Truncated}},
      {"P 0, 20 bytes", fec_sw_v2_payload(0, 0, 11), FecDecodeError{Kind::InvalidWindow}},
      {"P 3, 20 bytes", fec_sw_v2_payload(3, 2, 3), FecDecodeError{Kind::Truncated}},
      {"P 3, list cut", fec_sw_v2_payload(3, 2, 0), FecDecodeError{Kind::Truncated}},
      {"P 3, no symbol", fec_sw_v2_payload(3, 3, 0), FecDecodeError{Kind::SymbolSizeMismatch, S, 0}},
      {"P 3, short symbol", fec_sw_v2_payload(3, 3, S - 1), FecDecodeError{Kind::SymbolSizeMismatch, S, S - 1}},
      {"P 255", fec_sw_v2_payload(255, 255, S), std::nullopt},
      {"well-formed", fec_sw_v2_payload(3, 3, S), std::nullopt},
  };
  for (const auto& c : cases) check(c, true);
}

TEST(FecSwRepairParse, DebugForms) {
  EXPECT_EQ(to_string(FecDecodeError{Kind::Truncated}), "Truncated");
  EXPECT_EQ(to_string(FecDecodeError{Kind::InvalidWindow}), "InvalidWindow");
  EXPECT_EQ(to_string(FecDecodeError{Kind::SymbolSizeMismatch, 1104, 1000}), "SymbolSizeMismatch { expected: 1104, got: 1000 }");
}

TEST(FecSwRepairParse, EveryTruncationFailsCleanly) {
  // The symbol must be exactly S bytes, so no shorter prefix can parse.
  const auto v1 = fec_sw_payload(1, 5, 9, S);
  const auto v2 = fec_sw_v2_payload(5, 5, S);
  for (size_t n = 0; n < v1.size(); ++n)
    EXPECT_FALSE(parse_fec_sw(Bytes(std::vector<uint8_t>(v1.begin(), v1.begin() + long(n))), S).ok()) << n;
  for (size_t n = 0; n < v2.size(); ++n)
    EXPECT_FALSE(parse_fec_sw_v2(Bytes(std::vector<uint8_t>(v2.begin(), v2.begin() + long(n))), S).ok()) << n;
}

// The client's FecSwV2 payload, read back by the server's parser, repairs a lost chunk.
TEST(FecSwRepairParse, ClientRepairRecoversThroughTheServerParser) {
  fec_sw::WindowEncoder enc(8, 25, {5, 6, 7, 8});
  fec_sw::FecSwDecoder dec;
  std::vector<uint8_t> lost_chunk;
  std::optional<fec_sw::SwRepair> repair;
  for (uint32_t seq = 40; !repair; ++seq) {
    // Length and fill both vary with seq, so recovery must restore both: chunk 41 is 141 bytes of
    // value 41.
    const std::vector<uint8_t> c(100 + seq, uint8_t(seq));
    repair = enc.push(seq, c);
    if (seq == 41) lost_chunk = c;
    else dec.add_source(seq, c);
  }
  const auto wire = transport::encode_fec_sw_v2(repair->repair_index, repair->seed, repair->seqs, repair->symbol);
  const auto parsed = parse_fec_sw_v2(Bytes(wire), S);
  ASSERT_TRUE(parsed.ok()) << to_string(parsed.error());
  EXPECT_EQ(parsed->seqs, repair->seqs);
  dec.add_repair(*parsed);
  const auto got = dec.recover();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 41u);
  EXPECT_EQ(got[0].chunk.to_vector(), lost_chunk);
}

}  // namespace
}  // namespace corvane::receiver
