// Base64 with the standard alphabet of RFC 4648: "=" padding, no line breaks, strict decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaforge {

// Returns the standard Base64 text of `bytes`, padded with "=".
std::string base64_encode(std::string_view bytes);

// Appends the standard Base64 text of `bytes` to `out` (one reservation, no other allocation).
void base64_encode_append(std::string& out, std::string_view bytes);

// Decodes canonical standard Base64 into `out` (cleared first; its capacity is reused). Returns false
// when `text` is not canonical: a length that is not a multiple of 4, a character outside the
// alphabet (white space and the URL-safe "-" and "_" included), "=" anywhere but as one or two final
// characters, or non-zero unused bits before the padding. Empty text decodes to empty bytes. On
// failure `out` holds unspecified bytes.
bool base64_decode_strict(std::string_view text, std::string& out);

// Returns the decoded bytes of canonical standard Base64 `text`, or nothing when it is not canonical.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace lumaforge
