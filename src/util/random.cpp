/*
 * Draws uniform 64-bit integers from a Mersenne Twister kept per thread, seeded once per thread
 * from eight random_device values.
 */
#include "util/random.hpp"

#include <random>
#include <utility>

namespace lumaforge {

std::int64_t random_between(std::int64_t low, std::int64_t high) {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  // With the bounds reversed, (9, 2) becomes (2, 9), so uniform_int_distribution always gets low ≤
  // high.
  if (low > high) std::swap(low, high);
  return std::uniform_int_distribution<std::int64_t>(low, high)(engine);
}

}  // namespace lumaforge
