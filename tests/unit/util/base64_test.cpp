/*
 * Checks the base64 encoder and the strict decoder: encoding against fixed vectors, round trips
 * over every byte value and short lengths, appending to an existing string, refusal of
 * non-canonical text, and the overload that decodes into a caller's buffer. Most tests feed
 * base64_encode output straight back into base64_decode_strict, so a fault on either side shows up
 * as a mismatch. The refusal list fixes which inputs the decoder must turn away: bad length,
 * misplaced or excess padding, white space, the URL-safe alphabet, nonzero leftover bits and
 * foreign bytes.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumaforge {
namespace {

// Pushes 0x00 through 0xFF in order; values above 127 keep their bit pattern even where char is
// signed.
std::string all_byte_values() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST(Base64, KnownVectors) {
  // RFC 4648 section 10 test vectors, plus bytes that use "+" and "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\x00\x00\x00", 3), "AAAA"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text) << text;
    const auto decoded = base64_decode_strict(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryOffsetAndShortLengths) {
  const std::string all = all_byte_values();
  // Shifting the 256 values through the three positions of a group puts every value in every slot.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string bytes = all.substr(shift) + all.substr(0, shift);
    const auto decoded = base64_decode_strict(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
  for (std::size_t length = 0; length <= 5; ++length) {
    for (const char fill : {'\x00', '\xFF', 'a'}) {
      const std::string bytes(length, fill);
      const std::string text = base64_encode(bytes);
      // Four characters per started group of three bytes, with padding included: length 4 gives (4
      // + 2) / 3 * 4 = 8, and length 0 gives 0.
      EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
      const auto decoded = base64_decode_strict(text);
      ASSERT_TRUE(decoded.has_value()) << text;
      EXPECT_EQ(*decoded, bytes) << text;
    }
  }
}

TEST(Base64, EncodeAppendKeepsWhatIsAlreadyThere) {
  std::string out = "data:image/jpeg;base64,";
  base64_encode_append(out, "foob");
  EXPECT_EQ(out, "data:image/jpeg;base64,Zm9vYg==");
  // An empty input must append nothing at all, not even padding.
  base64_encode_append(out, "");
  EXPECT_EQ(out, "data:image/jpeg;base64,Zm9vYg==");
}

TEST(Base64, RejectsNonCanonicalText) {
  struct Case {
    std::string text;
    const char* why;
  };
  // In the nonzero-bits cases the text differs from a canonical form only in bits that fall
  // outside the decoded bytes: "Zh==" spells 011001 100001, whose first eight bits give "f" but
  // whose last four bits are 0001 instead of 0000.
  const std::vector<Case> invalid = {
      {"Z", "length"},
      {"Zg", "length"},
      {"Zg=", "length"},
      {"Zm9vY", "length"},
      {"Zg==Zg==", "padding in the middle"},
      {"Zm=v", "padding in the middle"},
      {"=AAA", "padding in the middle"},
      {"AA=A", "padding in the middle"},
      {"Z===", "too much padding"},
      {"====", "too much padding"},
      {"Zm9v====", "too much padding"},
      {"Zm9v\n", "white space"},
      {" Zm9v", "white space"},
      {"Zm 9v", "white space"},
      {"Zm9v\r\nYmFy", "white space"},
      {"Zg==\n", "white space"},
      {"Zm-v", "URL-safe alphabet"},
      {"Zm_v", "URL-safe alphabet"},
      {"-_-_", "URL-safe alphabet"},
      {"QR==", "unused bits not zero"},
      {"QUJ=", "unused bits not zero"},
      {"Zh==", "unused bits not zero"},
      {"Zm9=", "unused bits not zero"},
      {"Zm9*", "outside the alphabet"},
      {std::string("Zm9\0", 4), "outside the alphabet"},
      {"Zm9\xC3\xA9", "outside the alphabet"},
  };
  for (const Case& c : invalid) {
    // PrintToString shows the NUL and the high bytes readably in the failure message.
    EXPECT_FALSE(base64_decode_strict(c.text).has_value()) << testing::PrintToString(c.text) << ": " << c.why;
  }
}

TEST(Base64, DecodeIntoReusesTheBufferAndClearsIt) {
  std::string out = "previous content that is longer than the result";
  // The two-argument form reports through its bool return and overwrites out, so the longer old
  // content must not survive.
  ASSERT_TRUE(base64_decode_strict("Zm9v", out));
  EXPECT_EQ(out, "foo");
  ASSERT_TRUE(base64_decode_strict("", out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(base64_decode_strict("Zm9", out));
}

TEST(Base64, LargeInputRoundTrips) {
  std::string bytes;
  // Since 131 is odd, i * 131 + 7 runs through all 256 residues before it repeats: i = 0 gives 7
  // and i = 1 gives 138.
  for (std::size_t i = 0; i < 100'001; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 256));
  const std::string text = base64_encode(bytes);
  std::string out;
  ASSERT_TRUE(base64_decode_strict(text, out));
  EXPECT_EQ(out, bytes);
  // One bad character deep in the text is found.
  std::string broken = text;
  // 50,000 is a multiple of four, so the bad character opens a group far from the padded tail, and
  // only a decoder that checks every group will catch it.
  broken[50'000] = '.';
  EXPECT_FALSE(base64_decode_strict(broken, out));
}

}  // namespace
}  // namespace lumaforge
