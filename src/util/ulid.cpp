/*
 * Encodes 48 bits of millisecond time and 80 random bits as 26 Crockford base-32 characters, the
 * time first, so the text sorts by time. new_ulid takes the time from system_clock and the random
 * bits from a Mersenne Twister kept per thread, then hands both to encode_ulid.
 */
#include "util/ulid.hpp"

#include <chrono>
#include <cstring>
#include <random>

namespace lumaforge {
namespace {

constexpr char crockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Each thread has its own engine, so generating ids never needs a lock.
std::mt19937_64& thread_engine() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine;
}

}  // namespace

std::string encode_ulid(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random) {
  std::string text(26, '0');

  // Time: 48 bits in 10 characters (the first carries only 3 bits).
  std::uint64_t time = unix_ms & 0xFFFF'FFFF'FFFFULL;
  // Fills the characters from the right, 5 bits at a time. Ten characters hold 50 bits, so the
  // first one takes the top 3 of the 48. For example, unix_ms 0 gives "0000000000".
  for (int i = 9; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = crockford[time & 0x1F];
    time >>= 5;
  }

  // Randomness: two groups of 40 bits, 8 characters each.
  for (std::size_t group = 0; group < 2; ++group) {
    std::uint64_t bits = 0;
    // Packs five bytes, the first one highest, into the low 40 bits. Eight characters of 5 bits
    // each then take those bits exactly.
    for (std::size_t k = 0; k < 5; ++k) bits = (bits << 8) | random[group * 5 + k];
    for (int i = 7; i >= 0; --i) {
      text[10 + group * 8 + static_cast<std::size_t>(i)] = crockford[bits & 0x1F];
      bits >>= 5;
    }
  }
  return text;
}

std::string new_ulid() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();

  std::mt19937_64& engine = thread_engine();
  const std::uint64_t high = engine();
  const std::uint64_t low = engine();
  std::array<std::uint8_t, 10> random{};
  // Takes all 8 bytes of one draw and 2 bytes of another, 80 bits in all. Their order follows the
  // host's byte order.
  std::memcpy(random.data(), &high, 8);
  std::memcpy(random.data() + 8, &low, 2);
  return encode_ulid(static_cast<std::uint64_t>(unix_ms), random);
}

}  // namespace lumaforge
