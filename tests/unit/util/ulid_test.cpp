/*
 * Tests ULIDs: encode_ulid turns a millisecond time and ten random bytes into 26 Crockford base32
 * characters, and new_ulid makes fresh ids. The fixed cases pin down where the bits go: the time
 * fills the first ten characters and the 80 random bits fill the last sixteen. Other tests check
 * that text order follows time order, and that generated ids have the right shape, are unique even
 * across threads, and do not sort before the clock reading taken just before them.
 */
#include "util/ulid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumaforge {
namespace {

// The alphabet has no I, L, O or U, and find_first_not_of against it also rejects lowercase.
constexpr std::string_view crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

bool is_canonical_ulid(const std::string& id) {
  if (id.size() != 26) return false;
  // The first character carries the top 3 bits of 130, so it is at most '7'.
  if (id[0] > '7') return false;
  return id.find_first_not_of(crockford) == std::string::npos;
}

TEST(Ulid, EncodesKnownValues) {
  const std::array<std::uint8_t, 10> zero{};
  std::array<std::uint8_t, 10> ones{};
  ones.fill(0xFF);
  std::array<std::uint8_t, 10> last_bit{};
  last_bit[9] = 1;
  std::array<std::uint8_t, 10> first_bit{};
  first_bit[0] = 0x80;

  struct Case {
    std::uint64_t ms;
    std::array<std::uint8_t, 10> random;
    std::string expected;
  };
  // With first_bit, 0x80 is the top random bit, which lands in character 10 as the high bit of a
  // 5-bit group: 16, which is 'G'. Time 32 is 1 * 32, so the second-to-last time character becomes
  // '1'.
  const std::vector<Case> cases = {
      {0, zero, "00000000000000000000000000"},
      {0xFFFF'FFFF'FFFFULL, ones, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {1, zero, "00000000010000000000000000"},
      {32, zero, "00000000100000000000000000"},
      {0, last_bit, "00000000000000000000000001"},
      {0, first_bit, "0000000000G000000000000000"},
      // 2016-07-30T23:54:10.259Z, a time often used to illustrate the format.
      {1469922850259ULL, zero, "01ARZ3NDEK0000000000000000"},
      // Only the low 48 bits of the time are encoded.
      {0x1'0000'0000'0001ULL, zero, "00000000010000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_ulid(c.ms, c.random), c.expected) << c.ms;
  }
}

TEST(Ulid, RandomBytesMapInOrder) {
  // These ten bytes spell the 5-bit groups 0, 1, 2, ..., 15.
  const std::array<std::uint8_t, 10> random = {0x00, 0x44, 0x32, 0x14, 0xC7, 0x42, 0x54, 0xB6, 0x35, 0xCF};
  EXPECT_EQ(encode_ulid(0, random), "00000000000123456789ABCDEF");
}

TEST(Ulid, TextOrderFollowsTimeOrder) {
  const std::array<std::uint8_t, 10> high{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::array<std::uint8_t, 10> low{};
  // All-ones random bits at ms must still sort below zero random bits at ms + 1, so the time must
  // decide the comparison. At 31 the increment carries into the next character. 0xFFFF'FFFF'FFFE
  // is the last time whose successor still fits in 48 bits.
  for (const std::uint64_t ms : {0ULL, 31ULL, 1469922850259ULL, 0xFFFF'FFFF'FFFEULL}) {
    EXPECT_LT(encode_ulid(ms, high), encode_ulid(ms + 1, low)) << ms;
  }
}

TEST(Ulid, NewIdsAreCanonicalUniqueAndCarryTheCurrentTime) {
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::set<std::string> ids;
  for (int i = 0; i < 20'000; ++i) {
    const std::string id = new_ulid();
    ASSERT_TRUE(is_canonical_ulid(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20'000u);

  const std::array<std::uint8_t, 10> zero{};
  // Zero random bits at the starting millisecond give the smallest id possible at that time, so no
  // generated id may sort below it.
  const std::string lower = encode_ulid(static_cast<std::uint64_t>(before), zero);
  EXPECT_GE(*ids.begin(), lower);
}

TEST(Ulid, LaterMillisecondSortsAfter) {
  const std::string first = new_ulid();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const std::string second = new_ulid();
  EXPECT_LT(first, second);
  // The first ten characters hold the time, so after 3 ms that prefix alone must be larger.
  EXPECT_LT(first.substr(0, 10), second.substr(0, 10));
}

TEST(Ulid, UniqueAcrossThreads) {
  constexpr int threads = 4;
  constexpr int per_thread = 5'000;
  std::vector<std::vector<std::string>> results(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Each thread writes only its own vector, so the lists need no lock; uniqueness is checked
    // after all of them are merged into one set.
    workers.emplace_back([&results, t] {
      for (int i = 0; i < per_thread; ++i) results[static_cast<std::size_t>(t)].push_back(new_ulid());
    });
  }
  for (auto& worker : workers) worker.join();
  std::set<std::string> all;
  for (const auto& list : results) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace lumaforge
