#pragma once
// The loss tracker's table of missing sequence numbers, keyed by sequence number and laid out
// in pages of 512 consecutive numbers: a page holds the entries of its numbers in place, with
// a bitmap of which are present. The Nack choice looks up the session's holes in increasing
// order on each of its steps, so consecutive lookups land in the same page and mostly in the
// same cache lines; a node-based map paid a heap allocation per new hole and a pointer chase
// per lookup. Emptied pages go back to a free list and are reused, so once a sender has seen
// its worst stretch of loss no further allocation happens. Iteration order is unspecified.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvane::receiver {

struct MissingEntry {
  uint32_t seq = 0;
  uint64_t first_seen_us = 0;  // when it was first found missing
  uint64_t last_nack_us = 0;   // when it was last requested; 0 = never
  uint32_t retries = 0;        // how many times it has been requested
};

class MissingTable {
  static constexpr uint32_t kPageBits = 9;
  static constexpr uint32_t kPageSeqs = uint32_t{1} << kPageBits;
  static constexpr uint32_t kPageMask = kPageSeqs - 1;
  static constexpr uint32_t kNoPage = UINT32_MAX;

  struct Page {
    std::array<uint64_t, kPageSeqs / 64> present{};
    uint32_t count = 0;
    std::array<MissingEntry, kPageSeqs> entries;
  };
  // Directory entry: the page of sequence numbers [key << kPageBits, +kPageSeqs).
  struct Dir {
    uint32_t key;
    uint32_t page;  // index into pages_
  };

 public:
  using value_type = std::pair<uint32_t, MissingEntry>;

  // Yields (sequence number, entry) pairs by value.
  class const_iterator {
   public:
    value_type operator*() const noexcept {
      const MissingEntry& m = t_->pages_[t_->dir_[d_].page]->entries[i_];
      return {m.seq, m};
    }
    const_iterator& operator++() noexcept {
      ++i_;
      settle();
      return *this;
    }
    bool operator==(const const_iterator& o) const noexcept { return d_ == o.d_ && i_ == o.i_; }

   private:
    friend class MissingTable;
    const_iterator(const MissingTable* t, size_t d) noexcept : t_(t), d_(d) { settle(); }
    void settle() noexcept {
      for (; d_ < t_->dir_.size(); ++d_, i_ = 0) {
        const Page& p = *t_->pages_[t_->dir_[d_].page];
        for (; i_ < kPageSeqs; i_ = (i_ | 63) + 1) {
          const uint64_t w = p.present[i_ / 64] >> (i_ % 64);
          if (w != 0) {
            i_ += uint32_t(std::countr_zero(w));
            return;
          }
        }
      }
      i_ = 0;
    }
    const MissingTable* t_;
    size_t d_;
    uint32_t i_ = 0;
  };

  MissingTable() = default;
  MissingTable(const MissingTable& o) { *this = o; }
  MissingTable& operator=(const MissingTable& o) {
    if (this == &o) return *this;
    clear();
    for (const Dir& d : o.dir_) {
      const uint32_t p = take_page();
      *pages_[p] = *o.pages_[d.page];
      dir_.push_back({d.key, p});
    }
    size_ = o.size_;
    return *this;
  }
  MissingTable(MissingTable&&) noexcept = default;
  MissingTable& operator=(MissingTable&&) noexcept = default;

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, dir_.size()); }

  MissingEntry* find(uint32_t seq) noexcept {
    const uint32_t p = page_of(seq >> kPageBits);
    return p != kNoPage && has(*pages_[p], seq & kPageMask) ? &pages_[p]->entries[seq & kPageMask] : nullptr;
  }
  const MissingEntry* find(uint32_t seq) const noexcept {
    const uint32_t p = page_of(seq >> kPageBits);
    return p != kNoPage && has(*pages_[p], seq & kPageMask) ? &pages_[p]->entries[seq & kPageMask] : nullptr;
  }
  size_t count(uint32_t seq) const noexcept { return find(seq) != nullptr ? 1 : 0; }
  const MissingEntry& at(uint32_t seq) const {
    const MissingEntry* m = find(seq);
    if (m == nullptr) throw std::out_of_range("MissingTable::at");
    return *m;
  }

  // The entry of `seq`, inserting `fresh` when there is none; second = whether it was inserted.
  std::pair<MissingEntry*, bool> try_emplace(uint32_t seq, const MissingEntry& fresh) {
    const uint32_t key = seq >> kPageBits;
    uint32_t p = page_of(key);
    if (p == kNoPage) p = add_page(key);
    Page& page = *pages_[p];
    const uint32_t i = seq & kPageMask;
    if (has(page, i)) return {&page.entries[i], false};
    page.present[i / 64] |= uint64_t{1} << (i % 64);
    ++page.count;
    ++size_;
    page.entries[i] = fresh;
    return {&page.entries[i], true};
  }

  bool erase(uint32_t seq) noexcept {
    const uint32_t key = seq >> kPageBits;
    const uint32_t p = page_of(key);
    if (p == kNoPage) return false;
    Page& page = *pages_[p];
    const uint32_t i = seq & kPageMask;
    if (!has(page, i)) return false;
    page.present[i / 64] &= ~(uint64_t{1} << (i % 64));
    --size_;
    if (--page.count == 0) drop_page(key);
    return true;
  }

  // Removes every entry for which pred(const value_type&) holds; returns how many.
  template <class Pred>
  size_t erase_if(Pred&& pred) {
    size_t removed = 0;
    size_t kept_pages = 0;
    for (size_t d = 0; d < dir_.size(); ++d) {
      Page& page = *pages_[dir_[d].page];
      for (uint32_t w = 0; w < page.present.size(); ++w) {
        for (uint64_t bits = page.present[w]; bits != 0; bits &= bits - 1) {
          const uint32_t i = w * 64 + uint32_t(std::countr_zero(bits));
          const value_type kv{page.entries[i].seq, page.entries[i]};
          if (pred(kv)) {
            page.present[w] &= ~(uint64_t{1} << (i % 64));
            --page.count;
            ++removed;
          }
        }
      }
      if (page.count == 0) {
        free_.push_back(dir_[d].page);
      } else {
        dir_[kept_pages++] = dir_[d];
      }
    }
    dir_.resize(kept_pages);
    size_ -= removed;
    last_key_ = kNoPage;
    return removed;
  }

  void clear() noexcept {
    for (const Dir& d : dir_) free_.push_back(d.page);
    dir_.clear();
    size_ = 0;
    last_key_ = kNoPage;
  }

 private:
  static bool has(const Page& p, uint32_t i) noexcept { return ((p.present[i / 64] >> (i % 64)) & 1u) != 0; }

  // The page of `key`, or kNoPage. The directory is sorted by key; lookups in a row mostly hit
  // the page of the previous one.
  uint32_t page_of(uint32_t key) const noexcept {
    if (key == last_key_) return last_page_;
    const auto it = std::lower_bound(dir_.begin(), dir_.end(), key, [](const Dir& d, uint32_t k) { return d.key < k; });
    if (it == dir_.end() || it->key != key) return kNoPage;
    last_key_ = key;
    last_page_ = it->page;
    return it->page;
  }
  uint32_t take_page() {
    if (!free_.empty()) {
      const uint32_t p = free_.back();
      free_.pop_back();
      return p;
    }
    pages_.push_back(std::make_unique<Page>());
    free_.reserve(pages_.size());  // giving pages back never allocates
    return uint32_t(pages_.size() - 1);
  }
  uint32_t add_page(uint32_t key) {
    const uint32_t p = take_page();
    Page& page = *pages_[p];
    page.present.fill(0);
    page.count = 0;
    const auto it = std::lower_bound(dir_.begin(), dir_.end(), key, [](const Dir& d, uint32_t k) { return d.key < k; });
    dir_.insert(it, Dir{key, p});
    last_key_ = key;
    last_page_ = p;
    return p;
  }
  void drop_page(uint32_t key) noexcept {
    const auto it = std::lower_bound(dir_.begin(), dir_.end(), key, [](const Dir& d, uint32_t k) { return d.key < k; });
    free_.push_back(it->page);
    dir_.erase(it);
    last_key_ = kNoPage;
  }

  std::vector<std::unique_ptr<Page>> pages_;  // every page ever made; in use or in free_
  std::vector<uint32_t> free_;
  std::vector<Dir> dir_;
  size_t size_ = 0;
  mutable uint32_t last_key_ = kNoPage;
  mutable uint32_t last_page_ = 0;
};

}  // namespace corvane::receiver
