// Small UTF-8 text helpers: validation, Unicode white-space trimming, character counting and
// lossy conversion of arbitrary bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumaforge {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequences.
bool is_valid_utf8(std::string_view text);

// Returns `text` without the characters of the Unicode White_Space property at both ends. Decodes
// UTF-8; an invalid byte sequence at an end is not white space and stops the trim there.
std::string_view trim_white_space(std::string_view text);

// Returns the number of Unicode characters in valid UTF-8 `text` (for invalid input: the number of
// bytes that are not continuation bytes).
std::size_t utf8_char_count(std::string_view text);

// Returns `bytes` as valid UTF-8: each maximal invalid subsequence becomes U+FFFD, as the usual
// lenient decoders do. Valid input comes back unchanged.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace lumaforge
