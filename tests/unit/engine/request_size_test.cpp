/*
 * Checks request_size, which turns a resolution name and an optional aspect ratio into a
 * "WIDTHxHEIGHT" string, against two tables: every listed combination and a set of inputs that
 * must fall back to defaults. In the first table the long side is 1024, 1536 or 2048 for "1k",
 * "2k" and "4k". Where the other side is not a whole number it is rounded down to a multiple of 8;
 * for example, 1024 * 9 / 21 = 438.9 becomes 432.
 */
#include "engine/request_size.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumaforge {
namespace {

// One table row: the inputs to request_size and the exact string it must return.
struct SizeCase {
  const char* resolution;
  // A std::nullopt ratio stands for a request that carries no ratio at all, which is different
  // from an empty string.
  std::optional<std::string> aspect_ratio;
  const char* expected;
};

// Every known resolution with every known ratio.
// clang-format off
const SizeCase known_sizes[] = {
    {"1k", "1:1", "1024x1024"}, {"2k", "1:1", "1536x1536"}, {"4k", "1:1", "2048x2048"},
    {"1k", "16:9", "1024x576"}, {"2k", "16:9", "1536x864"}, {"4k", "16:9", "2048x1152"},
    {"1k", "4:3", "1024x768"},  {"2k", "4:3", "1536x1152"}, {"4k", "4:3", "2048x1536"},
    {"1k", "21:9", "1024x432"}, {"2k", "21:9", "1536x656"}, {"4k", "21:9", "2048x872"},
    {"1k", "3:2", "1024x680"},  {"2k", "3:2", "1536x1024"}, {"4k", "3:2", "2048x1360"},
    {"1k", "5:4", "1024x816"},  {"2k", "5:4", "1536x1224"}, {"4k", "5:4", "2048x1632"},
    {"1k", "9:16", "576x1024"}, {"2k", "9:16", "864x1536"}, {"4k", "9:16", "1152x2048"},
    {"1k", "3:4", "768x1024"},  {"2k", "3:4", "1152x1536"}, {"4k", "3:4", "1536x2048"},
    {"1k", "2:3", "680x1024"},  {"2k", "2:3", "1024x1536"}, {"4k", "2:3", "1360x2048"},
    {"1k", "4:5", "816x1024"},  {"2k", "4:5", "1224x1536"}, {"4k", "4:5", "1632x2048"},
};
// clang-format on

TEST(RequestSize, KnownResolutionsAndRatios) {
  for (const auto& c : known_sizes) {
    // Dereferencing the ratio is sound only because every row of known_sizes has one.
    EXPECT_EQ(request_size(c.resolution, c.aspect_ratio), c.expected) << c.resolution << " " << *c.aspect_ratio;
  }
}

// Unknown resolutions fall back to 1024; unknown or missing ratios give a square.
const SizeCase fallback_sizes[] = {
    {"8k", "1:1", "1024x1024"},   {"2K", "1:1", "1024x1024"},   {"", "16:9", "1024x576"},
    {"2k ", "1:1", "1024x1024"},  {"1", "4:5", "816x1024"},     {"4k", std::nullopt, "2048x2048"},
    {"2k", "7:3", "1536x1536"},   {"2k", "16:10", "1536x1536"}, {"4k", "", "2048x2048"},
    {"1k", "16:9 ", "1024x1024"}, {"1k", "9/16", "1024x1024"},  {"8k", "9:16", "576x1024"},
};

// Matching is exact, so "2K", "2k " and "1" count as unknown resolutions and use the 1k long side.
// An unknown ratio, including "16:9 " and "9/16", keeps the chosen long side but makes the image
// square. A known ratio still applies when the resolution is unknown, as "8k" with "9:16" shows.
TEST(RequestSize, UnknownResolutionOrRatio) {
  for (const auto& c : fallback_sizes) {
    EXPECT_EQ(request_size(c.resolution, c.aspect_ratio), c.expected)
        << "'" << c.resolution << "' '" << c.aspect_ratio.value_or("<none>") << "'";
  }
}

}  // namespace
}  // namespace lumaforge
