// A real JPEG of about a chosen size, shared by the fake ModelScope and the benchmark seeding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace lumaforge::testing {

// An 8x8 grey baseline JPEG: one component, all coefficients zero, single-code Huffman tables.
// Comment segments after SOI pad it to about `target` bytes.
inline std::string padded_jpeg(std::size_t target) {
  // clang-format off
  static constexpr unsigned char head[] = {
      0xFF, 0xD8,                                                                              // SOI
      0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};  // JFIF
  static constexpr unsigned char tail_head[] = {0xFF, 0xDB, 0x00, 0x43, 0x00};  // DQT, table 0; 64 entries of 1 follow
  static constexpr unsigned char tail[] = {
      0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00,            // SOF0 8x8, 1 component
      0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,   // DHT DC: {0}
      0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,   // DHT AC: {EOB}
      0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00,                              // SOS
      0x3F,                                                                                    // DC 0, EOB, 1-padding
      0xFF, 0xD9};                                                                             // EOI
  // clang-format on
  std::string jpeg(reinterpret_cast<const char*>(head), sizeof head);
  std::string rest(reinterpret_cast<const char*>(tail_head), sizeof tail_head);
  rest.append(64, '\x01');
  rest.append(reinterpret_cast<const char*>(tail), sizeof tail);
  std::size_t size = jpeg.size() + rest.size();
  while (target >= size + 4) {
    const std::size_t segment = std::min<std::size_t>(target - size, 65537);  // marker + length + payload
    const std::size_t length = segment - 2;
    jpeg += "\xFF\xFE";
    jpeg += static_cast<char>(length >> 8);
    jpeg += static_cast<char>(length & 0xFF);
    jpeg.append(length - 2, 'x');
    size += segment;
  }
  return jpeg + rest;
}

}  // namespace lumaforge::testing
