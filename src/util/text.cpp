#include "util/text.hpp"

#include <cstdint>

namespace lumaforge {
namespace {

constexpr char32_t invalid_code_point = 0xFFFFFFFF;

struct Decoded {
  char32_t code_point;  // invalid_code_point when the sequence is ill-formed
  std::size_t length;   // bytes consumed; for an ill-formed sequence the maximal invalid subpart (>= 1)
};

// Decodes the character that starts at `pos` (pos < text.size()). For an ill-formed sequence the
// length covers the lead byte and the continuation bytes that were still acceptable, so a lenient
// decoder emits one U+FFFD for them and resumes at the first offending byte.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  char32_t code_point = 0;
  // The second byte's allowed range excludes overlongs, surrogates and values above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {invalid_code_point, 1};
  }

  for (std::size_t k = 1; k < length; ++k) {
    if (pos + k >= text.size()) return {invalid_code_point, k};
    const std::uint8_t next = byte(pos + k);
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xBF;
    if (next < lo || next > hi) return {invalid_code_point, k};
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {code_point, length};
}

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return false;
  }
}

bool is_continuation(char c) {
  return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are the common case: skip them without decoding.
    if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_at(text, pos);
    if (d.code_point == invalid_code_point) return false;
    pos += d.length;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (d.code_point == invalid_code_point || !is_white_space(d.code_point)) break;
    begin += d.length;
  }

  std::size_t end = text.size();
  while (end > begin) {
    // Step back over at most three continuation bytes to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(text[start])) --start;
    const Decoded d = decode_at(text.substr(0, end), start);
    if (d.code_point == invalid_code_point || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if (!is_continuation(c)) ++count;
  }
  return count;
}

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Decoded d = decode_at(bytes, pos);
    if (d.code_point == invalid_code_point) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

}  // namespace lumaforge
