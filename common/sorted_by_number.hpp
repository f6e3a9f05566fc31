#pragma once
// Lookup in a random-access sequence of items sorted by a unique 32-bit number (raw u32
// order), such as the held packets or sources of a stream kept in a deque. Since the
// numbers are distinct, the first item not below `n` lies no further from the front than
// n minus the front's number, and no further from the back than the back's number minus n:
// the binary search covers only the numbers missing between the ends, and a run with none
// missing is found in one step.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace corvane {

// The first item whose number is not below n (end when there is none), as std::lower_bound
// would find it. `number(item)` gives an item's number.
template <class Seq, class Number>
auto lower_bound_by_number(Seq& items, uint32_t n, Number number) {
  const size_t size = items.size();
  if (size == 0 || n <= number(items.front())) return items.begin();
  const uint32_t back = number(items.back());
  if (n > back) return items.end();
  const uint64_t below = uint64_t(n - number(items.front()));  // at most this many items lie before
  const uint64_t from_back = uint64_t(back - n) + 1;            // at most this many lie at or after
  const auto first = items.begin() + ptrdiff_t(size - std::min<uint64_t>(size, from_back));
  const auto last = items.begin() + ptrdiff_t(std::min<uint64_t>(size, below));
  return std::lower_bound(first, last, n, [&](const auto& item, uint32_t v) { return number(item) < v; });
}

// Items kept sorted by (number - anchor) in u32 arithmetic, a rotation of the numeric order
// that starts at `anchor`: re-sorts them for a new anchor by moving the items between the
// two anchors from one end to the other (the shorter way round), and sets `anchor`.
template <class Deque, class Number>
void move_anchor(Deque& items, uint32_t& anchor, uint32_t to, Number number) {
  const uint32_t forward = to - anchor;
  if (forward == 0) return;
  if (forward < 0x80000000u) {
    // Numbers in [anchor, to) were first in the order and are now last. When every item lies
    // there, a whole turn leaves the order as it was: the count stops it after one.
    for (size_t left = items.size(); left > 0 && uint32_t(number(items.front()) - anchor) < forward; --left) {
      items.push_back(std::move(items.front()));
      items.pop_front();
    }
  } else {
    // Numbers in [to, anchor) were last in the order and are now first.
    const uint32_t back = anchor - to;
    for (size_t left = items.size(); left > 0 && uint32_t(number(items.back()) - to) < back; --left) {
      items.push_front(std::move(items.back()));
      items.pop_back();
    }
  }
  anchor = to;
}

}  // namespace corvane
