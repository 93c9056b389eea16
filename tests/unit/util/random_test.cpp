#include "util/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace lumaforge {
namespace {

TEST(RandomBetween, StaysWithinBoundsAndReachesBothEnds) {
  struct Range {
    std::int64_t low;
    std::int64_t high;
  };
  const std::vector<Range> ranges = {{0, 3}, {-2, 2}, {0, 4'294'967'295}, {-1'000'000, -999'990}};
  for (const Range& range : ranges) {
    bool saw_low = false;
    bool saw_high = false;
    for (int i = 0; i < 20'000; ++i) {
      const std::int64_t value = random_between(range.low, range.high);
      ASSERT_GE(value, range.low);
      ASSERT_LE(value, range.high);
      saw_low = saw_low || value == range.low;
      saw_high = saw_high || value == range.high;
    }
    // Only small ranges are expected to hit their ends within 20,000 draws.
    if (range.high - range.low <= 10) {
      EXPECT_TRUE(saw_low) << range.low;
      EXPECT_TRUE(saw_high) << range.high;
    }
  }
}

TEST(RandomBetween, SingleValueAndReversedBounds) {
  EXPECT_EQ(random_between(7, 7), 7);
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t value = random_between(5, 1);
    ASSERT_GE(value, 1);
    ASSERT_LE(value, 5);
  }
}

TEST(RandomBetween, FullRangeIsAccepted) {
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  std::set<std::int64_t> values;
  for (int i = 0; i < 100; ++i) values.insert(random_between(min, max));
  // 100 draws over 2^64 values: any repetition would mean the engine is not drawing at all.
  EXPECT_EQ(values.size(), 100u);
}

TEST(RandomBetween, SpreadsOverTheRange) {
  // Every value of a range of ten shows up in roughly a tenth of the draws.
  std::vector<int> counts(10, 0);
  constexpr int draws = 100'000;
  for (int i = 0; i < draws; ++i) ++counts[static_cast<std::size_t>(random_between(0, 9))];
  for (const int count : counts) {
    EXPECT_GT(count, draws / 10 * 8 / 10);
    EXPECT_LT(count, draws / 10 * 12 / 10);
  }
}

}  // namespace
}  // namespace lumaforge
