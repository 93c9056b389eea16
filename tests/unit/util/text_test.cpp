#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaforge {
namespace {

TEST(Utf8Validity, AcceptsAndRejects) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ASCII", true},
      {std::string("nul\0inside", 10), true},
      {"配置.env", true},
      {"\xC2\x80", true},          // U+0080, smallest 2-byte
      {"\xDF\xBF", true},          // U+07FF
      {"\xE0\xA0\x80", true},      // U+0800, smallest 3-byte
      {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},      // U+E000, just above them
      {"\xEF\xBF\xBF", true},      // U+FFFF
      {"\xF0\x90\x80\x80", true},  // U+10000, smallest 4-byte
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF, the largest
      {"\x80", false},             // lone continuation byte
      {"\xBF", false},
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", false},  // overlong 4-byte
      {"\xED\xA0\x80", false},      // U+D800 surrogate
      {"\xED\xBF\xBF", false},      // U+DFFF surrogate
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},  // lead byte beyond U+10FFFF
      {"\xFE", false},
      {"\xFF", false},
      {"\xC3", false},  // truncated at the end
      {"\xE4\xB8", false},
      {"\xF0\x9F\x98", false},
      {"a\xC3(b", false},  // continuation byte missing in the middle
      {"\xE4\xB8\xAD\xE6\x96", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\n\v\f\r abc \r\n", "abc"},
      {" a b ", "a b"},  // inner white space stays
      {"   ", ""},
      {"\xE3\x80\x80key\xE3\x80\x80", "key"},  // U+3000 ideographic space
      {"\xC2\xA0key\xC2\xA0", "key"},          // U+00A0 no-break space
      {"\xE2\x80\xA8key\xE2\x80\xA9", "key"},  // U+2028, U+2029
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F",
       "x"},  // U+0085 U+1680 U+2000 / U+200A U+202F U+205F
      {"\xE3\x80\x80\xC2\xA0 \t", ""},
      {"\xE2\x80\x8Bzero-width\xE2\x80\x8B", "\xE2\x80\x8Bzero-width\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\xEF\xBB\xBF"
       "bom",
       "\xEF\xBB\xBF"
       "bom"},  // U+FEFF is not White_Space
      {" 配置 ", "配置"},
      {"\xE3\x80\x80\xE3\x80\x80", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(TrimWhiteSpace, StopsSafelyAtInvalidBytes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" \x80 ", "\x80"},           {"\xE3\x80", "\xE3\x80"},  // truncated U+3000 is not white space
      {" \xE3\x80", "\xE3\x80"},    {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {"\x80\xE3\x80\x80", "\x80"},  // a valid U+3000 after garbage still goes
      {"\xA0 x", "\xA0 x"},          // a bare continuation byte is not U+00A0
      {"x\xC2", "x\xC2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << testing::PrintToString(c.input);
  }
  // The result views the input; it never reaches past it.
  const std::string text = "  \xE3\x80\x80 in the middle \xC2\xA0";
  const std::string_view trimmed = trim_white_space(text);
  EXPECT_GE(trimmed.data(), text.data());
  EXPECT_LE(trimmed.data() + trimmed.size(), text.data() + text.size());
}

TEST(Utf8CharCount, CountsCharactersNotBytes) {
  EXPECT_EQ(utf8_char_count(""), 0u);
  EXPECT_EQ(utf8_char_count("abcd"), 4u);
  EXPECT_EQ(utf8_char_count("配置.env"), 6u);
  EXPECT_EQ(utf8_char_count("\xF0\x9F\x98\x80x"), 2u);  // U+1F600 then x
  EXPECT_EQ(utf8_char_count("\xC2\xA0\xE3\x80\x80"), 2u);
}

TEST(ToLossyUtf8, ReplacesInvalidSequences) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"", ""},
      {"valid 配置", "valid 配置"},
      {"a\x80z", "a" + r + "z"},
      {"\xFF\xFE", r + r},
      {"\xC0\x80", r + r},          // overlong: each byte is its own invalid subpart
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xE4\xB8", r},              // truncated: one replacement for the maximal subpart
      {"\xE4\xB8x", r + "x"},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const Case& c : cases) {
    const std::string out = to_lossy_utf8(c.input);
    EXPECT_EQ(out, c.expected) << testing::PrintToString(c.input);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

}  // namespace
}  // namespace lumaforge
