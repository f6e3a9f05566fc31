// Cost of building and checking a 1104-byte Data packet in each protection form, next to
// the raw primitives, in packets per second on one core.
#include <benchmark/benchmark.h>

#include <vector>

#include "common/auth/protection.hpp"
#include "common/transport/packet.hpp"

using namespace corvane;

namespace {

const auth::PskKey& psk() {
  static const auth::PskKey k(std::vector<uint8_t>(32, 0x42));
  return k;
}

transport::Packet data_packet() {
  return {Bytes(std::vector<uint8_t>(transport::TX_PAYLOAD_BYTES, 0x47)), 123456, 99, 0x0100, 3, transport::PacketType::Data};
}

void BM_EncodePlain(benchmark::State& s) {
  const auto p = data_packet();
  for (auto _ : s) benchmark::DoNotOptimize(transport::encode_packet(p));
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(s.iterations() * int64_t(transport::TX_PAYLOAD_BYTES));
}
BENCHMARK(BM_EncodePlain);

void BM_DecodePlain(benchmark::State& s) {
  const auto wire = transport::encode_packet(data_packet());
  for (auto _ : s) benchmark::DoNotOptimize(transport::decode_packet(wire));
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(s.iterations() * int64_t(transport::TX_PAYLOAD_BYTES));
}
BENCHMARK(BM_DecodePlain);

void BM_EncodeMac(benchmark::State& s) {
  const auto p = data_packet();
  const auto key = auth::derive_data_mac_key(psk(), 1, 3);
  for (auto _ : s) benchmark::DoNotOptimize(auth::encode_packet_mac(p, &key));
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(s.iterations() * int64_t(transport::TX_PAYLOAD_BYTES));
}
BENCHMARK(BM_EncodeMac);

void BM_VerifyMacDecode(benchmark::State& s) {
  const auto key = auth::derive_data_mac_key(psk(), 1, 3);
  const auto wire = auth::encode_packet_mac(data_packet(), &key);
  for (auto _ : s) {
    if (!auth::verify_mac(key, wire)) s.SkipWithError("mac");
    benchmark::DoNotOptimize(transport::decode_packet(std::span(wire).first(wire.size() - auth::MAC_TAG_LEN)));
  }
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(s.iterations() * int64_t(transport::TX_PAYLOAD_BYTES));
}
BENCHMARK(BM_VerifyMacDecode);

void BM_EncodeSealed(benchmark::State& s) {
  const auto cipher = s.range(0) == 0 ? auth::DataCipher::Aes256Gcm : auth::DataCipher::ChaCha20Poly1305;
  const auto p = data_packet();
  const auto key = auth::derive_data_aead_key(psk(), 1, 3, cipher);
  uint64_t counter = 0;
  for (auto _ : s) benchmark::DoNotOptimize(auth::encode_packet_sealed(p, key, counter++));
  s.SetLabel(std::string(auth::cipher_name(cipher)));
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(s.iterations() * int64_t(transport::TX_PAYLOAD_BYTES));
}
BENCHMARK(BM_EncodeSealed)->Arg(0)->Arg(1);

void BM_OpenSealedDecode(benchmark::State& s) {
  const auto cipher = s.range(0) == 0 ? auth::DataCipher::Aes256Gcm : auth::DataCipher::ChaCha20Poly1305;
  const auto key = auth::derive_data_aead_key(psk(), 1, 3, cipher);
  const auto wire = auth::encode_packet_sealed(data_packet(), key, 7);
  for (auto _ : s) {
    auto plain = auth::open_sealed(key, wire);
    if (!plain) s.SkipWithError("open");
    auto hdr = transport::decode_header(wire);
    benchmark::DoNotOptimize(hdr);
    benchmark::DoNotOptimize(Bytes(std::move(*plain)));
  }
  s.SetLabel(std::string(auth::cipher_name(cipher)));
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(s.iterations() * int64_t(transport::TX_PAYLOAD_BYTES));
}
BENCHMARK(BM_OpenSealedDecode)->Arg(0)->Arg(1);

// The raw cipher on the same buffer size: the floor the protected forms are measured against.
void BM_RawAeadSeal(benchmark::State& s) {
  const auto cipher = s.range(0) == 0 ? auth::DataCipher::Aes256Gcm : auth::DataCipher::ChaCha20Poly1305;
  const std::vector<uint8_t> key(32, 1), plain(transport::TX_PAYLOAD_BYTES, 0x47), aad(18, 0);
  crypto::AeadKey k(cipher, std::span<const uint8_t, 32>(key.data(), 32));
  std::vector<uint8_t> out(plain.size() + 16);
  uint64_t counter = 0;
  for (auto _ : s) {
    const auto nonce = auth::aead_nonce(counter++);
    benchmark::DoNotOptimize(k.seal(nonce, aad, plain, out.data()));
  }
  s.SetLabel(std::string(auth::cipher_name(cipher)));
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(s.iterations() * int64_t(transport::TX_PAYLOAD_BYTES));
}
BENCHMARK(BM_RawAeadSeal)->Arg(0)->Arg(1);

void BM_RawHmac(benchmark::State& s) {
  const auto key = auth::derive_data_mac_key(psk(), 1, 3);
  const std::vector<uint8_t> msg(transport::HEADER_LEN + transport::TX_PAYLOAD_BYTES, 0x47);
  for (auto _ : s) benchmark::DoNotOptimize(key.compute(msg));
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(s.iterations() * int64_t(transport::TX_PAYLOAD_BYTES));
}
BENCHMARK(BM_RawHmac);

}  // namespace

BENCHMARK_MAIN();
