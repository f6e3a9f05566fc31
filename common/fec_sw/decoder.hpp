#pragma once
// The receiver's sliding-window decoder, one per session. It keeps the source symbols the
// session received and the repairs still waiting for an answer, and recovers lost sources:
// first by peeling (a repair with one unknown left), then, when peeling is stuck, by
// Gauss-Jordan elimination over all waiting repairs. Recovered chunks come back with the
// exact length they were sent with (the symbol's length prefix).
//
// The work is incremental: a repair is reduced against the known sources once, when it
// arrives, and again only by the sources that later fill one of its unknowns. recover()
// therefore costs nothing after a source that no waiting repair lists, which is the common
// case since the ingest calls it after every data packet.
//
// Safety rules:
//  - a sequence number listed twice in one repair is one unknown whose coefficient is the
//    sum of its listings (that is what the encoder's symbol holds); if they cancel, the
//    repair says nothing about it;
//  - a recovered symbol that is not a well-formed frame (length above the maximum or
//    non-zero padding) proves the inputs inconsistent: it is counted and neither stored
//    nor returned;
//  - a singular system solves only the unknowns it determines, and nothing else.
//
// Pure state machine: no clock, no I/O, owned by the receive engine's main loop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/fec_sw/repair.hpp"
#include "common/fec_sw/symbol.hpp"

namespace corvane::fec_sw {

struct Recovered {
  uint32_t seq = 0;
  Bytes chunk;  // exactly the bytes the sender fed to its encoder
};

class FecSwDecoder {
 public:
  // The elimination never grows beyond this many equations; older repairs give way.
  static constexpr size_t kMaxRepairs = 64;

  FecSwDecoder() = default;
  FecSwDecoder(FecSwDecoder&&) noexcept = default;
  FecSwDecoder& operator=(FecSwDecoder&&) noexcept = default;

  // Stores the chunk received under seq (the Data payload without its path counter),
  // replacing an older one. False, and nothing stored, when the chunk is longer than a
  // symbol carries: no conforming encoder combined it.
  bool add_source(uint32_t seq, std::span<const uint8_t> chunk);

  // Queues a repair (the oldest waiting repair leaves when kMaxRepairs are queued). A symbol
  // of another size than kSymbolSize is cut or zero-padded to it; a repair whose sources are
  // all known already is not queued, since it can recover nothing.
  void add_repair(std::span<const uint32_t> seqs, uint32_t seed, std::span<const uint8_t> symbol);
  void add_repair(const SwRepair& r) { add_repair(r.seqs, r.seed, r.symbol.span()); }

  // Recovers what the current sources and repairs determine, in the order found, and stores
  // it as sources. Repairs with no unknown left leave the queue.
  std::vector<Recovered> recover();

  // Forgets the sources before next_seq and the repairs whose every source is before it,
  // in serial-number order (RFC 1982), so the u32 wrap of the stream is seamless.
  void trim(uint32_t next_seq);

  bool has_source(uint32_t seq) const { return find(seq) != sources_.end(); }
  size_t source_count() const noexcept { return sources_.size(); }
  size_t repair_count() const noexcept { return repairs_.size(); }
  // Solutions discarded (counted once per recover()) because the recovered symbol was not a
  // well-formed frame or two repairs disagreed on it.
  uint64_t inconsistent_recoveries() const noexcept { return inconsistent_; }

 private:
  struct Unknown {
    uint32_t seq;
    uint8_t coeff;  // merged over every listing of seq; never 0
  };
  struct PendingRepair {
    std::vector<uint32_t> seqs;    // as listed
    std::vector<uint8_t> coeffs;   // one per listing
    std::vector<Unknown> unknowns; // sorted by seq
    uint32_t newest = 0;           // the latest listed seq in serial order
    std::unique_ptr<Symbol> rhs;   // the repair symbol minus the known sources' terms
  };
  using Found = std::vector<std::pair<uint32_t, std::unique_ptr<Symbol>>>;

  // The stored sources, sorted by key(seq): the u32 order of the numbers started at an
  // anchor half the number space behind the last trim point (or the first source), so the
  // stream's own u32 wrap never falls inside it. A stream's sources come mostly in order and
  // leave from the front as delivery moves on, so a sorted deque adds and drops them at its
  // ends with no tree to rebalance; one out of order is inserted near the end it is closest
  // to.
  struct Source {
    uint32_t seq;
    std::unique_ptr<Symbol> symbol;
  };
  using Sources = std::deque<Source>;
  // Symbols let go by trim() or a replacement are kept, up to this many, and used again: a
  // steady stream stores and forgets one source per packet without allocating a symbol.
  static constexpr size_t kSpares = 256;

  uint32_t key(uint32_t seq) const noexcept { return seq - anchor_; }
  Sources::iterator lower_bound(uint32_t seq);
  Sources::const_iterator find(uint32_t seq) const;
  // Recycles the symbols of [first, last) and removes them.
  void forget(Sources::iterator first, Sources::iterator last);
  std::unique_ptr<Symbol> take_symbol();
  void recycle(std::unique_ptr<Symbol> symbol);
  void store(uint32_t seq, std::unique_ptr<Symbol> symbol);
  Found peel();
  Found eliminate();
  // Keeps a solution only when it is a well-formed frame and not already found.
  bool accept(const Found& found, uint32_t seq, const Symbol& value);
  void reject(uint32_t seq);

  Sources sources_;
  uint32_t anchor_ = 0x80000000u;
  std::vector<std::unique_ptr<Symbol>> spare_symbols_;
  std::deque<PendingRepair> repairs_;
  bool dirty_ = false;  // something changed that a recovery pass has not looked at yet
  uint64_t inconsistent_ = 0;
  std::vector<uint32_t> rejected_;  // solutions refused during the current recover()
};

}  // namespace corvane::fec_sw
