// Uniform random integers for seeds and the like.
#pragma once

#include <cstdint>

namespace lumaforge {

// Returns a uniformly distributed integer in [low, high], both ends included (the bounds may be given
// in either order). Thread-safe: each thread draws from its own engine seeded from std::random_device.
std::int64_t random_between(std::int64_t low, std::int64_t high);

}  // namespace lumaforge
