/*
 * Table-driven tests of the configuration layer: parse_port, parse_config_file, usage_text,
 * parse_command_line and render_config_file. File text is parsed into FileSettings, and then
 * parse_command_line merges the command-line words over those settings. The result is a
 * CommandLineOutcome that holds a ServiceConfig, HelpRequested or ArgumentError. The last test
 * checks that rendered file text, read back and merged with no options, gives the same port again.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumaforge {
namespace {

// Builds FileSettings with only the two fields set; `{}` in the tables means neither a key nor a
// port.
FileSettings file_settings(std::optional<std::string> key, std::optional<std::uint16_t> port) {
  FileSettings settings;
  settings.api_key = std::move(key);
  settings.port = port;
  return settings;
}

// Accepted: ASCII decimal digits with at most one leading plus and any number of leading zeros,
// giving a value from 0 to 65535. Rejected: empty text, a minus sign, surrounding or inner spaces,
// hex, exponents and non-ASCII digits. An overlong number such as "99999999999999999999999" must
// give nullopt rather than a wrapped value.
TEST(ParsePort, Syntax) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"80", 80},
      {"3010", 3010},
      {"+8080", 8080},
      {"65535", 65535},
      {"008080", 8080},
      {"000000000000000000000000001", 1},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"80x", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8 0", std::nullopt},
      {"++80", std::nullopt},
      {"0x50", std::nullopt},
      {"８０", std::nullopt},
      {"1e3", std::nullopt},
      {"+-1", std::nullopt},
  };
  // The text is printed in quotes so failing cases with empty or space-padded input stay visible.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_port(c.text), c.expected) << '"' << c.text << '"';
  }
}

// Rules the table fixes: lines end at LF, with a CR before it (or at the very end) dropped. The
// first '=' splits key from value, and both are trimmed of white space, Unicode included. Keys are
// case-sensitive. A trimmed line starting with '#' is a comment, while '#' elsewhere stays. A
// later value replaces an earlier one, but an empty or blank value is ignored. An invalid PORT
// does cancel an earlier one: "PORT=8080\nPORT=80x" gives no port at all.
TEST(ParseConfigFile, Lines) {
  struct Case {
    std::string name;
    std::string text;
    FileSettings expected;
  };
  const std::vector<Case> cases = {
      {"empty text", "", {}},
      {"plain", "API_KEY=abc\nPORT=8080\n", file_settings("abc", 8080)},
      {"no final line feed", "API_KEY=abc\nPORT=8080", file_settings("abc", 8080)},
      {"spaces around the equals sign", "API_KEY = abc\n", file_settings("abc", std::nullopt)},
      {"indented comment", "   # API_KEY=abc\n", {}},
      {"comment then key", "#PORT=1\nAPI_KEY=k\n", file_settings("k", std::nullopt)},
      {"hash inside the value", "API_KEY=ab#c\n", file_settings("ab#c", std::nullopt)},
      {"empty value keeps earlier key", "API_KEY=first\nAPI_KEY=\n", file_settings("first", std::nullopt)},
      {"blank value keeps earlier key", "API_KEY=first\nAPI_KEY=  \t\n", file_settings("first", std::nullopt)},
      {"later key replaces earlier", "API_KEY=first\nAPI_KEY=second\n", file_settings("second", std::nullopt)},
      {"quotes are kept", "API_KEY=\"abc\"\n", file_settings("\"abc\"", std::nullopt)},
      {"further equals signs stay", "API_KEY=a=b\n", file_settings("a=b", std::nullopt)},
      {"invalid last port cancels", "PORT=8080\nPORT=80x\n", {}},
      {"valid port after invalid", "PORT=80x\nPORT=9090\n", file_settings(std::nullopt, 9090)},
      {"empty port keeps earlier", "PORT=8080\nPORT=\n", file_settings(std::nullopt, 8080)},
      {"plus sign", "PORT=+8080\n", file_settings(std::nullopt, 8080)},
      {"too large", "PORT=65536\n", {}},
      {"zero", "PORT=0\n", file_settings(std::nullopt, 0)},
      {"CRLF lines", "API_KEY=abc\r\nPORT=8080\r\n", file_settings("abc", 8080)},
      {"CRLF without final line feed", "API_KEY=abc\r\nPORT=8080\r", file_settings("abc", 8080)},
      {"keys are case-sensitive", "api_key=abc\nPort=8080\n", {}},
      {"unknown keys ignored", "OTHER=1\nAPI_KEY=k\nHOST=x\n", file_settings("k", std::nullopt)},
      {"line without equals", "API_KEY\nAPI_KEY=k\n", file_settings("k", std::nullopt)},
      {"empty key", "=abc\n", {}},
      {"Unicode white space trimmed",
       "\xE3\x80\x80"
       "API_KEY\xC2\xA0=\xE3\x80\x80k e y\xE2\x80\xA8\n",
       file_settings("k e y", std::nullopt)},
      {"blank lines", "\n\n  \nPORT=1\n\n", file_settings(std::nullopt, 1)},
      {"lone CR inside a line is part of it", "API_KEY=a\rb\n", file_settings("a\rb", std::nullopt)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_config_file(c.text), c.expected) << c.name;
  }
}

// The exact help text for the program name "./lumaforge".
constexpr const char* expected_usage =
    "用法:\n"
    "  ./lumaforge -key <API_KEY> -port <PORT>\n"
    "  ./lumaforge -h\n"
    "\n"
    "参数:\n"
    "  -key   ModelScope API Key\xEF\xBC\x88可被配置文件中的 API_KEY 提供\xEF\xBC\x89\n"
    "  -port  服务端口\xEF\xBC\x88可被配置文件中的 PORT 提供\xEF\xBC\x8C默认 3010\xEF\xBC\x89\n"
    "  -h     显示帮助信息\n"
    "\n"
    "配置文件:\n"
    "  当前工作目录: 配置.env\n"
    "  内容格式:\n"
    "    API_KEY=xxx\n"
    "    PORT=3010";

// The program name is put into both usage lines, and the text has no final line feed.
TEST(UsageText, ExactText) {
  EXPECT_EQ(usage_text("./lumaforge"), expected_usage);
  const std::string other = usage_text("/opt/bin/lf");
  EXPECT_NE(other.find("  /opt/bin/lf -key <API_KEY> -port <PORT>\n  /opt/bin/lf -h\n"), std::string::npos);
  EXPECT_NE(other.back(), '\n');
}

// Rules the table fixes: defaults are key "" and port 3010, each command-line option overrides the
// file field by field, and a repeated option's last value wins. Words are scanned left to right,
// and the first of -h or an error ends the scan, so "-x -h" fails while "-h -x" asks for help. Key
// values are kept verbatim, even option-like ones. A blank value counts as missing, but " 80" goes
// to parse_port untrimmed and fails as not a number.
TEST(ParseCommandLine, Outcomes) {
  const std::string unknown_prefix = "未知参数: ";
  struct Case {
    std::string name;
    std::vector<std::string> words;
    FileSettings file;
    CommandLineOutcome expected;
  };
  // `none` stands for a missing or empty configuration file.
  const FileSettings none;
  const std::vector<Case> cases = {
      {"no source at all", {"lf"}, none, ServiceConfig{"", 3010}},
      {"no words at all", {}, none, ServiceConfig{"", 3010}},
      {"file only", {"lf"}, file_settings("k2", 9090), ServiceConfig{"k2", 9090}},
      {"command line wins",
       {"lf", "-port", "8080", "-key", "k1"},
       file_settings("k2", 9090),
       ServiceConfig{"k1", 8080}},
      {"key from words, port from file", {"lf", "-key", "k1"}, file_settings("k2", 9090), ServiceConfig{"k1", 9090}},
      {"later option replaces earlier",
       {"lf", "-key", "a", "-key", "b", "-port", "1", "-port", "2"},
       none,
       ServiceConfig{"b", 2}},
      {"key kept with its spaces", {"lf", "-key", "  k  "}, none, ServiceConfig{"  k  ", 3010}},
      {"option-like value", {"lf", "-key", "-port"}, none, ServiceConfig{"-port", 3010}},
      {"plus port, port zero", {"lf", "-port", "+0"}, none, ServiceConfig{"", 0}},
      {"help", {"lf", "-h"}, none, HelpRequested{}},
      {"help stops the scan", {"lf", "-h", "-x"}, none, HelpRequested{}},
      {"help after valid options", {"lf", "-key", "k", "-h"}, none, HelpRequested{}},
      {"missing key value", {"lf", "-key"}, none, ArgumentError{"参数 -key 缺少值"}},
      {"empty key value", {"lf", "-key", ""}, none, ArgumentError{"参数 -key 缺少值"}},
      {"blank key value", {"lf", "-key", " \t\xE3\x80\x80"}, none, ArgumentError{"参数 -key 缺少值"}},
      {"missing port value", {"lf", "-port"}, none, ArgumentError{"参数 -port 缺少值"}},
      {"blank port value", {"lf", "-port", "   "}, none, ArgumentError{"参数 -port 缺少值"}},
      {"port abc", {"lf", "-port", "abc"}, none, ArgumentError{"参数 -port 必须为数字"}},
      {"port 70000", {"lf", "-port", "70000"}, none, ArgumentError{"参数 -port 必须为数字"}},
      {"port -1", {"lf", "-port", "-1"}, none, ArgumentError{"参数 -port 必须为数字"}},
      {"port with leading space", {"lf", "-port", " 80"}, none, ArgumentError{"参数 -port 必须为数字"}},
      {"first error wins", {"lf", "-port", "x", "-key"}, none, ArgumentError{"参数 -port 必须为数字"}},
      {"unknown before help", {"lf", "-x", "-h"}, none, ArgumentError{unknown_prefix + "-x\n\n" + usage_text("lf")}},
      {"--help", {"lf", "--help"}, none, ArgumentError{unknown_prefix + "--help\n\n" + usage_text("lf")}},
      {"-H", {"lf", "-H"}, none, ArgumentError{unknown_prefix + "-H\n\n" + usage_text("lf")}},
      {"bare number", {"lf", "8080"}, none, ArgumentError{unknown_prefix + "8080\n\n" + usage_text("lf")}},
      {"joined form", {"lf", "-port=80"}, none, ArgumentError{unknown_prefix + "-port=80\n\n" + usage_text("lf")}},
      {"unknown after valid",
       {"lf", "-key", "k", "-KEY", "k"},
       none,
       ArgumentError{unknown_prefix + "-KEY\n\n" + usage_text("lf")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_command_line(c.words, c.file), c.expected) << c.name;
  }
}

// An unknown word yields the prefix, the word, a blank line and then the usage text for words[0].
TEST(ParseCommandLine, UnknownWordMessageEndsWithTheHelpTextForTheProgramName) {
  const auto outcome = parse_command_line({"./lumaforge", "-x"}, {});
  ASSERT_TRUE(std::holds_alternative<ArgumentError>(outcome));
  EXPECT_EQ(std::get<ArgumentError>(outcome).message, std::string("未知参数: -x\n\n") + expected_usage);

  // Without any words the help text names the program "lumaforge"; the outcome is the defaults.
  EXPECT_EQ(parse_command_line({}, file_settings("k", 1)), CommandLineOutcome(ServiceConfig{"k", 1}));
}

// The PORT line is written only when the port differs from the default 3010. API_KEY is always
// written, even when empty.
TEST(RenderConfigFile, Text) {
  EXPECT_EQ(render_config_file("abc", 3010), "API_KEY=abc\n");
  EXPECT_EQ(render_config_file("abc", 8080), "API_KEY=abc\nPORT=8080\n");
  EXPECT_EQ(render_config_file("", 3010), "API_KEY=\n");
  EXPECT_EQ(render_config_file("k", 0), "API_KEY=k\nPORT=0\n");
  EXPECT_EQ(render_config_file("k", 65535), "API_KEY=k\nPORT=65535\n");
}

// Round trip: 3010 is omitted and comes back as no port. An empty key comes back as no key.
// Trailing white space on the key comes back trimmed.
TEST(RenderConfigFile, ReadsBackThroughTheParser) {
  struct Case {
    std::string key;
    std::uint16_t port;
    FileSettings expected;
  };
  const std::vector<Case> cases = {
      {"abc", 3010, file_settings("abc", std::nullopt)},  // 3010 is not written; it is the default
      {"abc", 8080, file_settings("abc", 8080)},
      {"ms-0123=x#y\"z\"", 1, file_settings("ms-0123=x#y\"z\"", 1)},
      {"配置密钥", 0, file_settings("配置密钥", 0)},
      {"key  ", 3010, file_settings("key", std::nullopt)},  // trailing white space comes back trimmed
      {"key\xE3\x80\x80", 3010, file_settings("key", std::nullopt)},
      {"", 3010, {}},  // an empty key reads back as no key
      {"", 9090, file_settings(std::nullopt, 9090)},
  };
  for (const Case& c : cases) {
    const FileSettings read_back = parse_config_file(render_config_file(c.key, c.port));
    EXPECT_EQ(read_back, c.expected) << c.key << ' ' << c.port;
    // Started again with that file and no options, the service has the same settings (key trimmed).
    const auto outcome = parse_command_line({"lf"}, read_back);
    ASSERT_TRUE(std::holds_alternative<ServiceConfig>(outcome));
    EXPECT_EQ(std::get<ServiceConfig>(outcome).port, c.port);
  }
}

}  // namespace
}  // namespace lumaforge
