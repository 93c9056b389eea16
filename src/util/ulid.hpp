// ULIDs: 26-character identifiers that sort by creation time (48-bit ms time, 80 random bits).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace lumaforge {

// Returns the canonical 26-character upper-case Crockford base-32 text of the ULID made of the low
// 48 bits of `unix_ms` followed by the 80 bits of `random` (first byte most significant).
std::string encode_ulid(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random);

// Returns a new ULID for the current time with 80 fresh random bits. Thread-safe.
std::string new_ulid();

}  // namespace lumaforge
