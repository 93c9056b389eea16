/*
 * Picks a base side length from the resolution text. For a listed aspect ratio it shrinks the
 * short side to base times short/long, rounded down to a multiple of 8, and writes the result as
 * width x height.
 */
#include "engine/request_size.hpp"

#include <array>
#include <cstdint>

namespace lumaforge {

namespace {

struct Ratio {
  std::string_view text;
  bool landscape;  // true: the width is the long side
  std::uint32_t short_part;
  std::uint32_t long_part;
};

// Matched by exact text; a ratio not listed, such as "1:1", leaves the size square.
constexpr std::array<Ratio, 9> ratios{{
    {"16:9", true, 9, 16},
    {"4:3", true, 3, 4},
    {"21:9", true, 9, 21},
    {"3:2", true, 2, 3},
    {"5:4", true, 4, 5},
    {"9:16", false, 9, 16},
    {"3:4", false, 3, 4},
    {"2:3", false, 2, 3},
    {"4:5", false, 4, 5},
}};

std::uint32_t base_length(std::string_view resolution) {
  if (resolution == "2k") return 1536;
  if (resolution == "4k") return 2048;
  return 1024;
}

// base * m / d in single precision (multiply first), truncated, then down to a multiple of 8.
std::uint32_t short_side(std::uint32_t base, std::uint32_t m, std::uint32_t d) {
  const float exact = static_cast<float>(base) * static_cast<float>(m) / static_cast<float>(d);
  // Clearing the low three bits rounds down to a multiple of 8: 1024*9/21 is 438.86, truncated to
  // 438 and then 432, so 1k at 21:9 gives 1024x432.
  return static_cast<std::uint32_t>(exact) & ~std::uint32_t{7};
}

}  // namespace

std::string request_size(std::string_view resolution, const std::optional<std::string>& aspect_ratio) {
  const std::uint32_t base = base_length(resolution);
  std::uint32_t width = base;
  std::uint32_t height = base;
  if (aspect_ratio) {
    for (const Ratio& ratio : ratios) {
      if (*aspect_ratio != ratio.text) continue;
      const std::uint32_t side = short_side(base, ratio.short_part, ratio.long_part);
      (ratio.landscape ? height : width) = side;
      break;
    }
  }
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace lumaforge
