#include "util/base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace lumaforge {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to 0xFF for anything outside the alphabet ("=" included).
constexpr std::array<std::uint8_t, 256> decode_table = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xFF);
  for (std::size_t i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}();

inline std::uint32_t value_of(char c) {
  return decode_table[static_cast<std::uint8_t>(c)];
}

}  // namespace

void base64_encode_append(std::string& out, std::string_view bytes) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* dst = out.data() + start;
  const auto* src = reinterpret_cast<const std::uint8_t*>(bytes.data());

  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
    dst[0] = alphabet[(v >> 18) & 0x3F];
    dst[1] = alphabet[(v >> 12) & 0x3F];
    dst[2] = alphabet[(v >> 6) & 0x3F];
    dst[3] = alphabet[v & 0x3F];
    dst += 4;
  }
  if (const std::size_t rest = n - i; rest != 0) {
    std::uint32_t v = std::uint32_t{src[i]} << 16;
    if (rest == 2) v |= std::uint32_t{src[i + 1]} << 8;
    dst[0] = alphabet[(v >> 18) & 0x3F];
    dst[1] = alphabet[(v >> 12) & 0x3F];
    dst[2] = rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
    dst[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

bool base64_decode_strict(std::string_view text, std::string& out) {
  out.clear();
  const std::size_t n = text.size();
  if (n == 0) return true;
  if (n % 4 != 0) return false;

  std::size_t padding = 0;
  if (text[n - 1] == '=') padding = text[n - 2] == '=' ? 2 : 1;

  out.resize(n / 4 * 3);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  const char* src = text.data();

  // Every quartet but the last has no padding; an "=" there maps to 0xFF and fails like any other
  // character outside the alphabet.
  const std::size_t full = n - 4;
  for (std::size_t i = 0; i < full; i += 4) {
    const std::uint32_t a = value_of(src[i]);
    const std::uint32_t b = value_of(src[i + 1]);
    const std::uint32_t c = value_of(src[i + 2]);
    const std::uint32_t d = value_of(src[i + 3]);
    if ((a | b | c | d) & 0x80) return false;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
    dst += 3;
  }

  const char* last = src + full;
  const std::uint32_t a = value_of(last[0]);
  const std::uint32_t b = value_of(last[1]);
  const std::uint32_t c = padding == 2 ? 0 : value_of(last[2]);
  const std::uint32_t d = padding >= 1 ? 0 : value_of(last[3]);
  if ((a | b | c | d) & 0x80) return false;
  const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  // The bits that no output byte uses must be zero, or the text is not the canonical encoding.
  if (padding == 2 && (v & 0xFFFF) != 0) return false;
  if (padding == 1 && (v & 0xFF) != 0) return false;
  dst[0] = static_cast<std::uint8_t>(v >> 16);
  if (padding < 2) dst[1] = static_cast<std::uint8_t>(v >> 8);
  if (padding < 1) dst[2] = static_cast<std::uint8_t>(v);
  // Drop the bytes that padding stands for (pop_back keeps GCC's overflow analysis quiet).
  for (std::size_t i = 0; i < padding; ++i) out.pop_back();
  return true;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  std::string out;
  if (!base64_decode_strict(text, out)) return std::nullopt;
  return out;
}

}  // namespace lumaforge
