#include "common/fec_sw/decoder.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/byte_io.hpp"
#include "common/sorted_by_number.hpp"
#include "common/fec_sw/coefficients.hpp"
#include "common/fec_sw/gf256.hpp"

namespace corvane::fec_sw {
namespace {

bool serial_before(uint32_t a, uint32_t b) noexcept { return int32_t(a - b) < 0; }

// Bytes of a well-formed stored symbol that can be non-zero.
size_t used_len(const Symbol& s) noexcept {
  return std::min(kSymbolSize, kLengthPrefix + size_t(load_le16(s.data())));
}

}  // namespace

std::unique_ptr<Symbol> FecSwDecoder::take_symbol() {
  if (spare_symbols_.empty()) return std::make_unique_for_overwrite<Symbol>();
  std::unique_ptr<Symbol> s = std::move(spare_symbols_.back());
  spare_symbols_.pop_back();
  return s;
}

void FecSwDecoder::recycle(std::unique_ptr<Symbol> symbol) {
  if (symbol && spare_symbols_.size() < kSpares) spare_symbols_.push_back(std::move(symbol));
}

FecSwDecoder::Sources::iterator FecSwDecoder::lower_bound(uint32_t seq) {
  return lower_bound_by_number(sources_, key(seq), [this](const Source& s) { return key(s.seq); });
}

FecSwDecoder::Sources::const_iterator FecSwDecoder::find(uint32_t seq) const {
  const auto it = lower_bound_by_number(sources_, key(seq), [this](const Source& s) { return key(s.seq); });
  return it != sources_.end() && it->seq == seq ? it : sources_.end();
}

void FecSwDecoder::forget(Sources::iterator first, Sources::iterator last) {
  for (auto it = first; it != last; ++it) recycle(std::move(it->symbol));
  sources_.erase(first, last);
}

bool FecSwDecoder::add_source(uint32_t seq, std::span<const uint8_t> chunk) {
  auto symbol = take_symbol();
  if (!frame_symbol(chunk, *symbol)) {
    recycle(std::move(symbol));
    return false;
  }
  store(seq, std::move(symbol));
  return true;
}

void FecSwDecoder::store(uint32_t seq, std::unique_ptr<Symbol> symbol) {
  // A stream's sources mostly come in number order: a number above every stored one goes at
  // the back without a search.
  if (sources_.empty()) anchor_ = seq - 0x80000000u;
  auto it = sources_.empty() || key(sources_.back().seq) < key(seq) ? sources_.end() : lower_bound(seq);
  if (it != sources_.end() && it->seq == seq) {
    // A replacement: repairs reduced with the old value must now hold the new one's term,
    // so add (total coefficient) x (old - new) to each that lists seq.
    const Symbol& old = *it->symbol;
    if (old == *symbol) {
      recycle(std::move(symbol));
      return;
    }
    Symbol delta;
    for (size_t i = 0; i < kSymbolSize; ++i) delta[i] = uint8_t(old[i] ^ (*symbol)[i]);
    for (auto& p : repairs_) {
      uint8_t c = 0;
      for (size_t i = 0; i < p.seqs.size(); ++i)
        if (p.seqs[i] == seq) c ^= p.coeffs[i];
      if (c == 0) continue;
      gf256::mul_add(c, delta.data(), p.rhs->data(), kSymbolSize);
      dirty_ = true;
    }
    recycle(std::exchange(it->symbol, std::move(symbol)));
    return;
  }
  // The symbol stays where it is while the deque moves its handle around it.
  const Symbol& s = *symbol;
  sources_.insert(it, Source{seq, std::move(symbol)});
  const size_t len = used_len(s);
  for (auto& p : repairs_) {
    auto u = std::lower_bound(p.unknowns.begin(), p.unknowns.end(), seq,
                              [](const Unknown& x, uint32_t v) { return x.seq < v; });
    if (u == p.unknowns.end() || u->seq != seq) continue;
    gf256::mul_add(u->coeff, s.data(), p.rhs->data(), len);
    p.unknowns.erase(u);
    dirty_ = true;
  }
}

void FecSwDecoder::add_repair(std::span<const uint32_t> seqs, uint32_t seed, std::span<const uint8_t> symbol) {
  if (seqs.empty()) return;
  PendingRepair p;
  p.seqs.assign(seqs.begin(), seqs.end());
  p.coeffs = coefficients(seed, seqs.size());

  Symbol in{};
  std::memcpy(in.data(), symbol.data(), std::min(symbol.size(), kSymbolSize));

  // Reduce by every listed source already known, in one pass over the symbol.
  std::vector<uint8_t> kc{1};
  std::vector<const uint8_t*> ks{in.data()};
  for (size_t i = 0; i < p.seqs.size(); ++i) {
    const auto it = find(p.seqs[i]);
    if (it != sources_.end()) {
      kc.push_back(p.coeffs[i]);
      ks.push_back(it->symbol->data());
    } else {
      p.unknowns.push_back({p.seqs[i], p.coeffs[i]});
    }
  }
  // One unknown per sequence number: listings of the same number add up.
  std::sort(p.unknowns.begin(), p.unknowns.end(), [](const Unknown& a, const Unknown& b) { return a.seq < b.seq; });
  std::vector<Unknown> merged;
  for (const Unknown& u : p.unknowns) {
    if (!merged.empty() && merged.back().seq == u.seq) merged.back().coeff ^= u.coeff;
    else merged.push_back(u);
  }
  std::erase_if(merged, [](const Unknown& u) { return u.coeff == 0; });
  if (merged.empty()) return;  // determines nothing we lack
  p.unknowns = std::move(merged);

  p.rhs = std::make_unique_for_overwrite<Symbol>();
  gf256::dot_product(kc, ks, p.rhs->data(), kSymbolSize);
  p.newest = p.seqs.front();
  for (uint32_t s : p.seqs)
    if (serial_before(p.newest, s)) p.newest = s;

  if (repairs_.size() >= kMaxRepairs) repairs_.pop_front();
  repairs_.push_back(std::move(p));
  dirty_ = true;
}

std::vector<Recovered> FecSwDecoder::recover() {
  std::vector<Recovered> out;
  rejected_.clear();
  while (dirty_) {
    dirty_ = false;
    Found found = peel();
    if (found.empty()) found = eliminate();
    // Store only after every solution of this step is computed: storing reduces the
    // waiting repairs, whose right-hand sides the solutions were read from.
    for (auto& [seq, value] : found) {
      out.push_back({seq, Bytes::copy_from(*unframe_symbol(*value))});
      store(seq, std::move(value));  // marks dirty when it fills another repair's unknown
    }
  }
  std::erase_if(repairs_, [](const PendingRepair& p) { return p.unknowns.empty(); });
  return out;
}

bool FecSwDecoder::accept(const Found& found, uint32_t seq, const Symbol& value) {
  for (const auto& [s, v] : found) {
    if (s != seq) continue;
    if (*v != value) reject(seq);  // two repairs disagree: keep the first answer
    return false;
  }
  if (!unframe_symbol(value)) {
    reject(seq);
    return false;
  }
  return true;
}

void FecSwDecoder::reject(uint32_t seq) {
  // Peeling and elimination may meet the same bad solution in one pass: count it once.
  if (std::find(rejected_.begin(), rejected_.end(), seq) != rejected_.end()) return;
  rejected_.push_back(seq);
  ++inconsistent_;
}

FecSwDecoder::Found FecSwDecoder::peel() {
  Found found;
  for (const auto& p : repairs_) {
    if (p.unknowns.size() != 1) continue;
    const auto [seq, c] = p.unknowns.front();
    auto value = take_symbol();
    const uint8_t ic = gf256::inv(c);
    const uint8_t* src = p.rhs->data();
    gf256::dot_product({&ic, 1}, {&src, 1}, value->data(), kSymbolSize);
    if (accept(found, seq, *value)) found.emplace_back(seq, std::move(value));
    else recycle(std::move(value));
  }
  return found;
}

FecSwDecoder::Found FecSwDecoder::eliminate() {
  std::vector<const PendingRepair*> eqs;
  for (const auto& p : repairs_)
    if (!p.unknowns.empty()) eqs.push_back(&p);
  const size_t n = eqs.size();
  if (n == 0) return {};

  // The union of the unknowns, by merging the per-repair lists (each already sorted).
  std::vector<uint32_t> cols, merged;
  for (const auto* p : eqs) {
    merged.clear();
    auto a = cols.begin();
    for (const Unknown& x : p->unknowns) {
      while (a != cols.end() && *a < x.seq) merged.push_back(*a++);
      if (a != cols.end() && *a == x.seq) ++a;
      merged.push_back(x.seq);
    }
    merged.insert(merged.end(), a, cols.end());
    std::swap(cols, merged);
  }
  const size_t u = cols.size();

  // Coefficients augmented with the identity: the right part of a row records which
  // combination of the original equations it is, so a right-hand side is only computed
  // (one dot product over the equations' symbols) for the rows that solve an unknown.
  const size_t width = u + n;
  std::vector<uint8_t> m(n * width, 0);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* row = &m[i * width];
    size_t c = 0;  // both lists are sorted: one walk places every coefficient
    for (const Unknown& x : eqs[i]->unknowns) {
      while (cols[c] != x.seq) ++c;
      row[c] = x.coeff;
    }
    row[u + i] = 1;
  }

  size_t k = 0;
  for (size_t j = 0; j < u && k < n; ++j) {
    size_t p = k;
    while (p < n && m[p * width + j] == 0) ++p;
    if (p == n) continue;
    uint8_t* rk = &m[k * width];
    if (p != k) std::swap_ranges(rk, rk + width, &m[p * width]);
    // Row k is zero left of column j, so only columns j.. need work.
    gf256::scale(gf256::inv(rk[j]), rk + j, width - j);
    for (size_t i = 0; i < n; ++i) {
      if (i == k) continue;
      uint8_t* ri = &m[i * width];
      if (const uint8_t f = ri[j]) gf256::mul_add(f, rk + j, ri + j, width - j);
    }
    ++k;
  }

  Found found;
  std::vector<uint8_t> t(n);
  std::vector<const uint8_t*> rhs(n);
  for (size_t i = 0; i < n; ++i) rhs[i] = eqs[i]->rhs->data();
  for (size_t i = 0; i < k; ++i) {  // rows from k on are zero on the left
    const uint8_t* row = &m[i * width];
    size_t nonzero = 0, col = 0;
    for (size_t x = 0; x < u && nonzero < 2; ++x)
      if (row[x] != 0) {
        ++nonzero;
        col = x;
      }
    if (nonzero != 1) continue;
    const uint8_t iv = gf256::inv(row[col]);
    for (size_t e = 0; e < n; ++e) t[e] = gf256::mul(iv, row[u + e]);
    auto value = take_symbol();
    gf256::dot_product(t, rhs, value->data(), kSymbolSize);
    if (accept(found, cols[col], *value)) found.emplace_back(cols[col], std::move(value));
    else recycle(std::move(value));
  }
  return found;
}

void FecSwDecoder::trim(uint32_t next_seq) {
  // In serial order the numbers before next_seq are the 2^31 values below it, which may wrap
  // past zero: with the anchor moved there they are the front of the order, and trimming,
  // which follows delivery, drops them without moving the rest.
  move_anchor(sources_, anchor_, next_seq - 0x80000000u, [](const Source& s) { return s.seq; });
  forget(sources_.begin(), lower_bound(next_seq));
  std::erase_if(repairs_, [next_seq](const PendingRepair& p) { return serial_before(p.newest, next_seq); });
}

}  // namespace corvane::fec_sw
