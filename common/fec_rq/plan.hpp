#pragma once
// The elimination plan of one constraint system: the symbol operations that turn the
// right-hand side (zeros in the S LDPC and H HDPC rows, then one received or known symbol per
// LT row) into the L intermediate symbols. A plan depends only on K' and the internal symbol
// ids of its LT rows, so the encoder's plan for a K' (ids 0..K'-1) serves every block of that
// size.
//
// It is found by inactivation decoding: a peeling pass over the sparse LDPC and LT rows that
// moves columns it cannot peel into a small dense set (together with the permanently inactive
// ones), Gaussian elimination over that set, then back-substitution into the peeled rows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/fec_rq/params.hpp"

namespace corvane::fec_rq {

class Plan {
 public:
  // Xor: dst ^= the sum of `n` symbols listed from `src` on in the source list (one pass
  // over dst however many); Set: dst = that sum; MulAdd: dst ^= coef * symbol `src`;
  // Scale: dst = coef * dst; MulSet: dst = coef * the first of the `n` (1 or 2) symbols
  // listed from `src` on, plus the second when there is one.
  enum class OpKind : uint8_t { Xor, Set, MulAdd, Scale, MulSet };
  struct Op {
    uint32_t dst = 0;
    uint32_t src = 0;
    uint32_t n = 0;
    OpKind kind = OpKind::Xor;
    uint8_t coef = 1;
  };

  // The plan for LT rows with the given internal symbol ids; nothing when those rows and the
  // constraint rows do not determine all L intermediate symbols.
  static std::optional<Plan> build(const BlockParams& params, std::span<const uint32_t> isis);

  const BlockParams& params() const noexcept { return params_; }
  // Slots holding the constraint rows: S + H + the number of LT rows.
  uint32_t rows() const noexcept { return rows_; }
  // Number of symbol slots the plan runs over: the rows, then scratch slots it fills itself.
  uint32_t slots() const noexcept { return slots_; }
  size_t op_count() const noexcept { return ops_.size(); }

  // Runs the plan over slots() symbols of t bytes each, laid out back to back: slots 0 to
  // S + H - 1 must be zero; the other slots need no initial value. The LT rows' symbols are
  // read where they are, `inputs` holding one pointer per row (rows() - S - H of them, in
  // the order of the ids given): the plan's first write to an LT row's slot takes its input
  // along, so the block is never copied into the work area first.
  void apply(uint8_t* symbols, size_t t, const uint8_t* const* inputs) const noexcept;
  // The slot that holds intermediate symbol `column` (below L) after apply().
  uint32_t slot_of(uint32_t column) const noexcept { return col_slot_[column]; }

 private:
  BlockParams params_{};
  uint32_t rows_ = 0;
  uint32_t slots_ = 0;
  std::vector<Op> ops_;
  std::vector<uint32_t> srcs_;  // source slots of the Xor and Set ops
  std::vector<uint32_t> col_slot_;

  // Rewrites the ops so that an LT row's input is read from outside until its slot is
  // first written (inputs are numbered from slots() on).
  void read_inputs_in_place();
};

}  // namespace corvane::fec_rq
