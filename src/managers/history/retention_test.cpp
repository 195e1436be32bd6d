/*
 * Checks the count, age and never rules against a fixed clock, comparing the ids of the pruned
 * entries in the order they are returned.
 */
#include "managers/history/retention.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vellacor::history {
namespace {

constexpr std::int64_t kNow = 1700000000;

std::vector<std::int64_t> ids(const std::vector<EntryRef>& refs) {
  std::vector<std::int64_t> out;
  for (const auto& r : refs) out.push_back(r.id);
  return out;
}

// Entry i is i seconds old, newest first.
std::vector<UnsavedEntry> aged(int count) {
  std::vector<UnsavedEntry> out;
  for (int i = 0; i < count; ++i) out.push_back({i, "f" + std::to_string(i), kNow - i});
  return out;
}

// Ids equal ages here, so a limit of 100 out of 105 prunes ids 100 to 104. A limit of 0 prunes
// everything, and the largest 64-bit limit must prune nothing, though it would turn negative as a
// signed offset.
TEST(RetentionByCount, KeepsTheNewestLimit) {
  const auto all = aged(105);
  EXPECT_EQ(ids(select_entries_to_prune(all, {RetentionPeriod::preserve_limit, 100}, kNow)),
            (std::vector<std::int64_t>{100, 101, 102, 103, 104}));
  EXPECT_EQ(select_entries_to_prune(all, {RetentionPeriod::preserve_limit, 0}, kNow).size(), 105u);
  EXPECT_TRUE(select_entries_to_prune(all, {RetentionPeriod::preserve_limit, 105}, kNow).empty());
  EXPECT_TRUE(select_entries_to_prune(all, {RetentionPeriod::preserve_limit, std::numeric_limits<std::uint64_t>::max()},
                                      kNow)
                  .empty());
  const auto refs = select_entries_to_prune(aged(3), {RetentionPeriod::preserve_limit, 2}, kNow);
  EXPECT_EQ(refs, (std::vector<EntryRef>{{2, "f2"}}));
}

// Newest first the order is 2, 3, 4, 5, 1. The limit of 2 keeps 2 and 3, and the tied 4 and 5
// follow in input order.
TEST(RetentionByCount, OrdersByTimeNotByInputAndKeepsTiesInInputOrder) {
  std::vector<UnsavedEntry> entries = {{1, "a", 10}, {2, "b", 30}, {3, "c", 20}, {4, "d", 20}, {5, "e", 20}};
  EXPECT_EQ(ids(select_entries_to_prune(entries, {RetentionPeriod::preserve_limit, 2}, kNow)),
            (std::vector<std::int64_t>{4, 5, 1}));
}

TEST(RetentionByAge, BoundariesOfEachPeriod) {
  struct Case {
    RetentionPeriod period;
    std::int64_t limit;
  };
  for (auto [period, limit] : {Case{RetentionPeriod::days3, 259200}, Case{RetentionPeriod::weeks2, 1209600},
                               Case{RetentionPeriod::months3, 7776000}}) {
    EXPECT_EQ(retention_max_age_seconds(period), limit);
    // One second either side of the limit shows that the comparison is strict. Entries dated in
    // the future are kept, and the result follows input order: 1 comes before the much older 5.
    // The history limit of 0 passed below must have no effect on an age rule.
    std::vector<UnsavedEntry> entries = {{1, "older", kNow - limit - 1},
                                         {2, "exact", kNow - limit},
                                         {3, "young", kNow - limit + 1},
                                         {4, "future", kNow + 50},
                                         {5, "ancient", 0}};
    EXPECT_EQ(ids(select_entries_to_prune(entries, {period, 0}, kNow)), (std::vector<std::int64_t>{1, 5}))
        << limit;
  }
}

// Neither extreme age nor a history limit of 0 may prune under this rule.
TEST(RetentionNever, PrunesNothing) {
  std::vector<UnsavedEntry> entries = {{1, "ancient", 0}};
  EXPECT_TRUE(select_entries_to_prune(entries, {RetentionPeriod::never, 0}, kNow).empty());
  EXPECT_EQ(retention_max_age_seconds(RetentionPeriod::never), std::nullopt);
  EXPECT_EQ(retention_max_age_seconds(RetentionPeriod::preserve_limit), std::nullopt);
}

}  // namespace
}  // namespace vellacor::history
