#include "common/fec_rq/plan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/fec_rq/gf256.hpp"

namespace corvane::fec_rq {
namespace {

constexpr uint32_t kNone = UINT32_MAX;
enum : uint8_t { kActive = 0, kPivoted = 1, kInactive = 2 };

// Per-row bitsets over the inactive columns, in the order they were inactivated. The width
// grows (rarely) when more columns are inactivated than first reserved.
class InactiveBits {
 public:
  InactiveBits(uint32_t rows, uint32_t bits) : rows_(rows), words_(bits / 64 + 2), data_(size_t(rows) * words_) {}
  uint64_t* row(uint32_t r) noexcept { return data_.data() + size_t(r) * words_; }
  void ensure(uint32_t bits) {
    if (bits <= words_ * 64) return;
    const uint32_t words = std::max(words_ * 2, bits / 64 + 1);
    std::vector<uint64_t> wider(size_t(rows_) * words);
    for (uint32_t r = 0; r < rows_; ++r) std::memcpy(wider.data() + size_t(r) * words, row(r), words_ * 8);
    data_ = std::move(wider);
    words_ = words;
  }
  void flip(uint32_t r, uint32_t bit) noexcept { row(r)[bit / 64] ^= uint64_t(1) << (bit % 64); }
  void set(uint32_t r, uint32_t bit) noexcept { row(r)[bit / 64] |= uint64_t(1) << (bit % 64); }
  void xor_into(uint32_t dst, uint32_t src, uint32_t bits) noexcept {
    uint64_t* d = row(dst);
    const uint64_t* s = row(src);
    for (uint32_t w = 0, n = (bits + 63) / 64; w < n; ++w) d[w] ^= s[w];
  }
  template <class F>
  void for_each(uint32_t r, uint32_t bits, F&& f) noexcept {
    const uint64_t* d = row(r);
    for (uint32_t w = 0, n = (bits + 63) / 64; w < n; ++w)
      for (uint64_t x = d[w]; x != 0; x &= x - 1) f(w * 64 + uint32_t(std::countr_zero(x)));
  }

 private:
  uint32_t rows_;
  uint32_t words_;
  std::vector<uint64_t> data_;
};

// Keeps the entries that occur an odd number of times: rows are sums, so a column reached
// twice cancels.
void sort_and_cancel(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  size_t out = 0;
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    while (j < v.size() && v[j] == v[i]) ++j;
    if ((j - i) % 2 == 1) v[out++] = v[i];
    i = j;
  }
  v.resize(out);
}

}  // namespace

std::optional<Plan> Plan::build(const BlockParams& bp, std::span<const uint32_t> isis) {
  const uint32_t S = bp.s, H = bp.h, W = bp.w, L = bp.l, P = bp.p;
  const uint32_t M = S + H + uint32_t(isis.size());
  if (M < L) return std::nullopt;

  Plan plan;
  plan.params_ = bp;
  plan.rows_ = M;
  plan.slots_ = M;
  plan.col_slot_.assign(L, 0);
  // dst ^= src; runs of them into one dst become one multi-source op.
  auto emit_add = [&plan](uint32_t dst, uint32_t src) {
    if (!plan.ops_.empty()) {
      Op& last = plan.ops_.back();
      if (last.kind == OpKind::Xor && last.dst == dst && last.src + last.n == plan.srcs_.size()) {
        plan.srcs_.push_back(src);
        ++last.n;
        return;
      }
    }
    plan.ops_.push_back({dst, uint32_t(plan.srcs_.size()), 1, OpKind::Xor, 1});
    plan.srcs_.push_back(src);
  };
  auto emit_mul_add = [&](uint32_t dst, uint32_t src, uint8_t coef) {
    if (coef == 1) emit_add(dst, src);
    else plan.ops_.push_back({dst, src, 1, OpKind::MulAdd, coef});
  };

  // Sparse part of the binary rows (LDPC and LT): their columns below W, as one list per row.
  std::vector<uint32_t> row_start(M + 1, 0);
  std::vector<uint32_t> row_cols;
  InactiveBits ubits(M, P + 64);
  std::vector<uint32_t> cols;

  // LDPC rows, built column by column.
  std::vector<std::vector<uint32_t>> ldpc(S);
  for (uint32_t i = 0; i < bp.b; ++i) {
    const uint32_t a = 1 + i / S;
    uint32_t b = i % S;
    ldpc[b].push_back(i);
    b = (b + a) % S;
    ldpc[b].push_back(i);
    b = (b + a) % S;
    ldpc[b].push_back(i);
  }
  for (uint32_t i = 0; i < S; ++i) {
    ldpc[i].push_back(bp.b + i);
    ldpc[i].push_back(W + i % P);
    ldpc[i].push_back(W + (i + 1) % P);
  }
  auto add_row = [&](uint32_t r, std::vector<uint32_t>& c) {
    sort_and_cancel(c);
    row_start[r] = uint32_t(row_cols.size());
    for (uint32_t col : c) {
      if (col < W) row_cols.push_back(col);
      else ubits.flip(r, col - W);
    }
    row_start[r + 1] = uint32_t(row_cols.size());
  };
  for (uint32_t i = 0; i < S; ++i) add_row(i, ldpc[i]);
  for (uint32_t i = 0; i < H; ++i) {
    row_start[S + i] = uint32_t(row_cols.size());
    row_start[S + i + 1] = uint32_t(row_cols.size());
  }
  for (size_t i = 0; i < isis.size(); ++i) {
    cols.clear();
    for_each_lt_column(bp, isis[i], [&](uint32_t c) { cols.push_back(c); });
    add_row(S + H + uint32_t(i), cols);
  }

  // HDPC rows, dense: MT * GAMMA over the first K' + S columns, then the identity.
  const uint32_t ks = bp.k_prime + S;
  std::vector<uint8_t> hd(size_t(H) * L, 0);
  auto hdpc = [&](uint32_t r) { return hd.data() + size_t(r) * L; };
  for (uint32_t r = 0; r < H; ++r) hdpc(r)[ks - 1] = gf256::exp(r);
  for (uint32_t j = ks - 1; j-- > 0;) {
    for (uint32_t r = 0; r < H; ++r) hdpc(r)[j] = gf256::mul(hdpc(r)[j + 1], 2);
    const uint32_t r1 = rand(j + 1, 6, H);
    const uint32_t r2 = (r1 + rand(j + 1, 7, H - 1) + 1) % H;
    hdpc(r1)[j] ^= 1;
    hdpc(r2)[j] ^= 1;
  }
  for (uint32_t r = 0; r < H; ++r) hdpc(r)[ks + r] ^= 1;

  // Column -> binary rows with an entry there (columns below W).
  std::vector<uint32_t> col_start(W + 1, 0);
  for (uint32_t c : row_cols) ++col_start[c + 1];
  for (uint32_t c = 0; c < W; ++c) col_start[c + 1] += col_start[c];
  std::vector<uint32_t> col_rows(row_cols.size());
  {
    std::vector<uint32_t> fill(col_start.begin(), col_start.end() - 1);
    for (uint32_t r = 0; r < M; ++r)
      for (uint32_t k = row_start[r]; k < row_start[r + 1]; ++k) col_rows[fill[row_cols[k]]++] = r;
  }

  std::vector<uint8_t> state(L, kActive);
  std::vector<uint32_t> inactive_col;  // inactive index -> column
  inactive_col.reserve(P + 64);
  for (uint32_t c = W; c < L; ++c) {
    state[c] = kInactive;
    inactive_col.push_back(c);
  }

  // Peeling: rows by their number of remaining active columns, smallest first.
  std::vector<uint32_t> count(M, 0);
  std::vector<uint8_t> done(M, 0);
  uint32_t max_count = 0;
  for (uint32_t r = 0; r < M; ++r) {
    count[r] = row_start[r + 1] - row_start[r];
    max_count = std::max(max_count, count[r]);
  }
  for (uint32_t r = S; r < S + H; ++r) done[r] = 1;  // HDPC rows join at the dense stage
  std::vector<std::vector<uint32_t>> buckets(max_count + 1);
  for (uint32_t r = 0; r < M; ++r)
    if (!done[r] && count[r] > 0) buckets[count[r]].push_back(r);
  uint32_t lowest = 1;
  auto decrement = [&](uint32_t r) {
    const uint32_t c = --count[r];
    if (c > 0) {
      buckets[c].push_back(r);
      lowest = std::min(lowest, c);
    }
  };
  auto inactivate = [&](uint32_t col) {
    state[col] = kInactive;
    const uint32_t idx = uint32_t(inactive_col.size());
    inactive_col.push_back(col);
    ubits.ensure(idx + 1);
    for (uint32_t k = col_start[col]; k < col_start[col + 1]; ++k) {
      const uint32_t r = col_rows[k];
      if (done[r]) continue;
      ubits.set(r, idx);
      decrement(r);
    }
  };

  struct Pivot {
    uint32_t row, col;
  };
  std::vector<Pivot> pivots;
  pivots.reserve(L);
  for (;;) {
    uint32_t p = kNone;
    while (lowest <= max_count && p == kNone) {
      auto& bucket = buckets[lowest];
      while (!bucket.empty()) {
        const uint32_t r = bucket.back();
        bucket.pop_back();
        if (!done[r] && count[r] == lowest) {
          p = r;
          break;
        }
      }
      if (p == kNone) ++lowest;
    }
    if (p == kNone) break;

    uint32_t c = kNone;
    for (uint32_t k = row_start[p]; k < row_start[p + 1]; ++k) {
      const uint32_t col = row_cols[k];
      if (state[col] != kActive) continue;
      if (c == kNone) c = col;
      else inactivate(col);  // also marks it in p's own bits
    }
    done[p] = 1;
    state[c] = kPivoted;
    const uint32_t nbits = uint32_t(inactive_col.size());
    for (uint32_t k = col_start[c]; k < col_start[c + 1]; ++k) {
      const uint32_t r = col_rows[k];
      if (done[r]) continue;
      ubits.xor_into(r, p, nbits);
      emit_add(r, p);
      decrement(r);
    }
    // The HDPC rows take beta * (row p) too; their symbol operations are emitted together
    // once peeling is done (row p's symbol does not change until back-substitution).
    for (uint32_t h = 0; h < H; ++h) {
      uint8_t* row = hdpc(h);
      const uint8_t beta = row[c];
      if (beta == 0) continue;
      row[c] = 0;
      ubits.for_each(p, nbits, [&](uint32_t idx) { row[inactive_col[idx]] ^= beta; });
    }
    pivots.push_back({p, c});
  }
  // Columns no remaining binary row reaches join the dense set.
  for (uint32_t c = 0; c < W; ++c)
    if (state[c] == kActive) inactivate(c);

  // What the HDPC rows took from the peeled rows: HDPC symbol h gets the sum over peeled
  // columns j of HDPC[h][j] * x_j (x_j: the symbol of column j's pivot row). The HDPC matrix
  // is MT * GAMMA, GAMMA[m][j] = alpha^(m-j) for m >= j, so that sum is MT * y with
  // y_m = alpha * y_(m-1) + x_m: one running multiply-accumulate per column, each y_m then
  // added to the two rows MT has a one in (the last column of MT is alpha^h), instead of
  // H multiply-adds per peeled row.
  const uint32_t y_slot = M;  // two scratch slots, used in turn
  plan.slots_ = M + 2;
  {
    std::vector<uint32_t> pivot_row(L, kNone);
    for (const Pivot& pv : pivots) pivot_row[pv.col] = pv.row;
    // Columns ks .. ks + H - 1 are the identity part.
    for (uint32_t c = ks; c < std::min(W, ks + H); ++c)
      if (pivot_row[c] != kNone) emit_add(S + (c - ks), pivot_row[c]);
    uint32_t first = kNone, last = kNone;
    for (uint32_t c = 0; c < std::min(W, ks); ++c)
      if (pivot_row[c] != kNone) {
        if (first == kNone) first = c;
        last = c;
      }
    if (first != kNone) {
      // Past the last peeled column y only scales by alpha, so the columns after it add
      // coef_h * y_last to row h, coef_h = sum over m > last of MT[h][m] * alpha^(m-last).
      // That takes H multiply-adds instead of three operations per column, when fewer.
      const uint32_t rest_cols = ks - 1 - last;
      const uint32_t end = 3 * rest_cols > H ? last + 1 : ks;
      uint32_t cur = 0;
      for (uint32_t m = first; m < end; ++m) {
        const uint32_t y = y_slot + (m - first) % 2;
        const uint32_t x = pivot_row[m];
        if (m == first) {
          plan.ops_.push_back({y, uint32_t(plan.srcs_.size()), 1, OpKind::Set, 1});
          plan.srcs_.push_back(x);
        } else {
          plan.ops_.push_back({y, uint32_t(plan.srcs_.size()), x == kNone ? 1u : 2u, OpKind::MulSet, 2});
          plan.srcs_.push_back(cur);
          if (x != kNone) plan.srcs_.push_back(x);
        }
        cur = y;
        if (m + 1 < ks) {
          const uint32_t r1 = rand(m + 1, 6, H);
          const uint32_t r2 = (r1 + rand(m + 1, 7, H - 1) + 1) % H;
          emit_add(S + r1, y);
          emit_add(S + r2, y);
        } else {
          for (uint32_t h = 0; h < H; ++h) emit_mul_add(S + h, y, gf256::exp(h));
        }
      }
      if (end < ks) {
        // v_h(j) = HDPC[h][j], built from the last column down to last + 1.
        std::vector<uint8_t> v(H);
        for (uint32_t h = 0; h < H; ++h) v[h] = gf256::exp(h);
        for (uint32_t j = ks - 1; j-- > last + 1;) {
          for (uint32_t h = 0; h < H; ++h) v[h] = gf256::mul(v[h], 2);
          const uint32_t r1 = rand(j + 1, 6, H);
          const uint32_t r2 = (r1 + rand(j + 1, 7, H - 1) + 1) % H;
          v[r1] ^= 1;
          v[r2] ^= 1;
        }
        for (uint32_t h = 0; h < H; ++h) emit_mul_add(S + h, cur, gf256::mul(v[h], 2));
      }
    }
  }

  // Dense stage: the rows left (binary rows not peeled, then the HDPC rows) over the
  // inactive columns.
  const uint32_t u = uint32_t(inactive_col.size());
  std::vector<uint32_t> rest;
  for (uint32_t r = 0; r < M; ++r)
    if (!done[r]) rest.push_back(r);
  for (uint32_t h = 0; h < H; ++h) rest.push_back(S + h);
  const uint32_t nr = uint32_t(rest.size());
  if (nr < u) return std::nullopt;
  std::vector<uint8_t> g(size_t(nr) * u, 0);
  for (uint32_t i = 0; i < nr; ++i) {
    uint8_t* gr = g.data() + size_t(i) * u;
    const uint32_t r = rest[i];
    if (r >= S && r < S + H) {
      const uint8_t* row = hdpc(r - S);
      for (uint32_t idx = 0; idx < u; ++idx) gr[idx] = row[inactive_col[idx]];
    } else {
      ubits.for_each(r, u, [&](uint32_t idx) { gr[idx] = 1; });
    }
  }
  std::vector<uint32_t> order(nr);
  for (uint32_t i = 0; i < nr; ++i) order[i] = i;
  auto grow = [&](uint32_t i) { return g.data() + size_t(order[i]) * u; };
  auto op = [&](uint32_t dst_i, uint32_t src_i, uint8_t coef) {
    emit_mul_add(rest[order[dst_i]], rest[order[src_i]], coef);
  };
  for (uint32_t j = 0; j < u; ++j) {
    uint32_t k = j;
    while (k < nr && grow(k)[j] == 0) ++k;
    if (k == nr) return std::nullopt;
    std::swap(order[j], order[k]);
    uint8_t* pr = grow(j);
    if (pr[j] != 1) {
      const uint8_t s = gf256::inv(pr[j]);
      gf256::scale(s, pr + j, u - j);
      plan.ops_.push_back({rest[order[j]], 0, 0, OpKind::Scale, s});
    }
    for (uint32_t i = j + 1; i < nr; ++i) {
      uint8_t* gi = grow(i);
      const uint8_t coef = gi[j];
      if (coef == 0) continue;
      gf256::mul_add(coef, pr + j, gi + j, u - j);
      op(i, j, coef);
    }
  }
  // Back-elimination, last row first: row i takes the rows after it, all final by then
  // (each is a unit vector), so row i's ops run back to back.
  for (uint32_t i = u; i-- > 0;) {
    uint8_t* gi = grow(i);
    for (uint32_t j = i + 1; j < u; ++j) {
      const uint8_t coef = gi[j];
      if (coef == 0) continue;
      gi[j] = 0;
      op(i, j, coef);
    }
  }
  std::vector<uint32_t> solved(u);
  for (uint32_t j = 0; j < u; ++j) {
    solved[j] = rest[order[j]];
    plan.col_slot_[inactive_col[j]] = solved[j];
  }

  // Back-substitution: each peeled row is its pivot column plus inactive columns, so it
  // takes the sum of its inactive columns' solved symbols. With many rows the inactive
  // columns go in groups of four: the sums of every combination within a group are made
  // once in scratch slots, and a row then adds one symbol per group instead of one per
  // column (rows carry about half of the inactive columns each).
  constexpr uint32_t kGroup = 4;
  const bool grouped = pivots.size() >= 64 && u >= 2 * kGroup;
  const uint32_t groups = (u + kGroup - 1) / kGroup;
  auto combo = [&](uint32_t g, uint32_t bits) {
    return std::has_single_bit(bits) ? solved[g * kGroup + uint32_t(std::countr_zero(bits))]
                                     : y_slot + 2 + g * (1u << kGroup) + bits;
  };
  if (grouped) {
    plan.slots_ = y_slot + 2 + groups * (1u << kGroup);
    for (uint32_t g = 0; g < groups; ++g) {
      const uint32_t width = std::min(kGroup, u - g * kGroup);
      for (uint32_t bits = 3; bits < (1u << width); ++bits) {
        if (std::has_single_bit(bits)) continue;
        const uint32_t low = bits & (~bits + 1);
        plan.ops_.push_back({combo(g, bits), uint32_t(plan.srcs_.size()), 2, OpKind::Set, 1});
        plan.srcs_.push_back(combo(g, bits ^ low));
        plan.srcs_.push_back(combo(g, low));
      }
    }
  }
  for (const Pivot& pv : pivots) {
    if (grouped) {
      const uint64_t* words = ubits.row(pv.row);
      for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t bit = g * kGroup;
        const uint32_t bits = uint32_t(words[bit / 64] >> (bit % 64)) & ((1u << kGroup) - 1);
        if (bits != 0) emit_add(pv.row, combo(g, bits));
      }
    } else {
      ubits.for_each(pv.row, u, [&](uint32_t idx) { emit_add(pv.row, solved[idx]); });
    }
    plan.col_slot_[pv.col] = pv.row;
  }
  plan.read_inputs_in_place();
  return plan;
}

void Plan::read_inputs_in_place() {
  const uint32_t first_lt = params_.s + params_.h;
  std::vector<uint8_t> written(rows_, 0);
  auto is_unwritten_input = [&](uint32_t s) { return s >= first_lt && s < rows_ && !written[s]; };
  auto source = [&](uint32_t s) { return is_unwritten_input(s) ? slots_ + (s - first_lt) : s; };
  std::vector<Op> ops;
  std::vector<uint32_t> srcs;
  ops.reserve(ops_.size() + 16);
  srcs.reserve(srcs_.size() + rows_);
  auto copy_in = [&](uint32_t dst) {
    ops.push_back({dst, uint32_t(srcs.size()), 1, OpKind::Set, 1});
    srcs.push_back(source(dst));
    written[dst] = 1;
  };
  for (const Op& op : ops_) {
    Op out = op;
    switch (op.kind) {
      case OpKind::Xor:
      case OpKind::Set:
      case OpKind::MulSet:
        out.src = uint32_t(srcs.size());
        if (op.kind == OpKind::Xor && is_unwritten_input(op.dst)) {
          // dst = its input + the sum, in the same single pass.
          out.kind = OpKind::Set;
          srcs.push_back(source(op.dst));
          ++out.n;
        }
        for (uint32_t k = 0; k < op.n; ++k) srcs.push_back(source(srcs_[op.src + k]));
        break;
      case OpKind::MulAdd:
        out.src = source(op.src);
        if (is_unwritten_input(op.dst)) copy_in(op.dst);
        break;
      case OpKind::Scale:
        if (is_unwritten_input(op.dst)) copy_in(op.dst);
        break;
    }
    if (out.dst < rows_) written[out.dst] = 1;
    ops.push_back(out);
  }
  // Rows no op wrote still hold intermediate symbols: copy them in.
  for (uint32_t r = first_lt; r < rows_; ++r)
    if (!written[r]) copy_in(r);
  ops.shrink_to_fit();
  srcs.shrink_to_fit();
  ops_ = std::move(ops);
  srcs_ = std::move(srcs);
}

void Plan::apply(uint8_t* symbols, size_t t, const uint8_t* const* inputs) const noexcept {
  const uint32_t slots = slots_;
  auto at = [&](uint32_t s) -> const uint8_t* { return s < slots ? symbols + size_t(s) * t : inputs[s - slots]; };
  const uint8_t* batch[64];
  auto sum_into = [&](const Op& op, uint8_t* dst) {
    for (uint32_t done = 0; done < op.n;) {
      const uint32_t m = std::min<uint32_t>(64, op.n - done);
      for (uint32_t k = 0; k < m; ++k) batch[k] = at(srcs_[op.src + done + k]);
      gf256::add_many(batch, m, dst, t, op.kind == OpKind::Set && done == 0);
      done += m;
    }
  };
  for (const Op& op : ops_) {
    uint8_t* dst = symbols + size_t(op.dst) * t;
    switch (op.kind) {
      case OpKind::Xor:
      case OpKind::Set: sum_into(op, dst); break;
      case OpKind::MulAdd: gf256::mul_add(op.coef, at(op.src), dst, t); break;
      case OpKind::Scale: gf256::scale(op.coef, dst, t); break;
      case OpKind::MulSet:
        gf256::mul_set(op.coef, at(srcs_[op.src]), op.n == 2 ? at(srcs_[op.src + 1]) : nullptr, dst, t);
        break;
    }
  }
}

}  // namespace corvane::fec_rq
