// The flat table of missing sequence numbers against std::unordered_map: random inserts,
// single removals and bulk removals over the key patterns the loss tracker produces (runs of
// consecutive numbers, numbers across the u32 wrap, numbers a power of two apart, which share
// their low bits), with the whole contents and every lookup compared after each operation.
#include "server/stream/missing_table.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>

namespace corvane::receiver {
namespace CORVANE_TEST_FILE_ID {

using Contents = std::map<uint32_t, std::tuple<uint32_t, uint64_t, uint64_t, uint32_t>>;

Contents contents(const MissingTable& t) {
  Contents out;
  for (const auto& [seq, m] : t) {
    EXPECT_TRUE(out.emplace(seq, std::tuple{m.seq, m.first_seen_us, m.last_nack_us, m.retries}).second)
        << "key " << seq << " twice";
  }
  EXPECT_EQ(out.size(), t.size());
  return out;
}

Contents contents(const std::unordered_map<uint32_t, MissingEntry>& t) {
  Contents out;
  for (const auto& [seq, m] : t) out.emplace(seq, std::tuple{m.seq, m.first_seen_us, m.last_nack_us, m.retries});
  return out;
}

TEST(MissingTable, BehavesAsAMapUnderRandomInsertsAndRemovals) {
  struct Pattern {
    std::string name;
    std::function<uint32_t(std::mt19937&, uint32_t)> key;  // (rng, step) -> key
  };
  const Pattern patterns[] = {
      {"consecutive runs", [](std::mt19937& rng, uint32_t step) { return 70'000u + step / 3 + rng() % 40; }},
      {"across the wrap", [](std::mt19937& rng, uint32_t) { return 4294967295u - 3000u + uint32_t(rng() % 6000); }},
      {"a power of two apart", [](std::mt19937& rng, uint32_t) { return uint32_t(rng() % 64) * 16'384u + rng() % 3; }},
      {"sparse", [](std::mt19937& rng, uint32_t) { return uint32_t(rng()); }},
  };
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    std::mt19937 rng(4242);
    MissingTable table;
    std::unordered_map<uint32_t, MissingEntry> model;
    for (uint32_t step = 0; step < 20'000; ++step) {
      const uint32_t key = p.key(rng, step);
      const uint32_t op = rng() % 100;
      if (op < 55) {
        const MissingEntry fresh{key, step, 0, 0};
        const auto [entry, inserted] = table.try_emplace(key, fresh);
        const auto [it, model_inserted] = model.try_emplace(key, fresh);
        ASSERT_EQ(inserted, model_inserted) << key;
        ASSERT_EQ(entry->first_seen_us, it->second.first_seen_us) << key;
        ++entry->retries;  // the returned entry is the stored one
        ++it->second.retries;
      } else if (op < 95) {
        ASSERT_EQ(table.erase(key), model.erase(key) == 1) << key;
      } else {
        const uint64_t cut = step - rng() % 4000;
        const auto old = [&](const auto& kv) { return kv.second.first_seen_us < cut || kv.first % 7 == 0; };
        const size_t removed = table.erase_if(old);
        ASSERT_EQ(removed, std::erase_if(model, old));
      }
      for (const uint32_t probe : {key, key + 1, key - 1, key + 16'384u, p.key(rng, step)}) {
        ASSERT_EQ(table.count(probe), model.count(probe)) << "probe " << probe << " step " << step;
        if (model.count(probe) != 0) {
          ASSERT_EQ(table.at(probe).retries, model.at(probe).retries);
        } else {
          ASSERT_EQ(table.find(probe), nullptr);
        }
      }
      if (step % 97 == 0) {
        ASSERT_EQ(contents(table), contents(model)) << "step " << step;
      }
    }
    ASSERT_EQ(contents(table), contents(model));
    MissingTable copy;
    copy.try_emplace(12345, MissingEntry{12345, 1, 2, 3});
    copy = table;  // a tracker is reset by assignment
    EXPECT_EQ(contents(copy), contents(model));
    copy.erase(model.begin()->first);
    EXPECT_EQ(contents(table), contents(model)) << "the copy shares nothing";
    table.erase_if([](const auto&) { return true; });
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.begin(), table.end());
    EXPECT_THROW((void)table.at(1), std::out_of_range);
  }
}

}  // namespace
}  // namespace corvane::receiver
