/*
 * Turns the text of 配置.env and the command-line words into the service's settings, and builds the
 * help text and the text written back to the file. parse_config_file produces the FileSettings
 * that parse_command_line uses as its fallback: a command-line option wins, then the file value,
 * then the default port or an empty key. parse_port serves both sources, so they accept the same
 * port syntax. render_config_file writes only lines that parse_config_file reads back.
 */
#include "config/settings.hpp"

#include "util/text.hpp"

namespace lumaforge {
namespace {

constexpr std::string_view default_program_name = "lumaforge";

// The value after an option, or nothing when the words end or it is blank.
std::optional<std::string_view> option_value(const std::vector<std::string>& words, std::size_t i) {
  // The option is the last word, e.g. words {"prog", "-key"} with i = 1 gives 2 >= 2, so there is
  // no value.
  if (i + 1 >= words.size()) return std::nullopt;
  const std::string_view value = words[i + 1];
  // A blank word counts as missing, but a usable value is returned untrimmed; any other word is
  // taken, even one like "-port".
  if (trim_white_space(value).empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Only one "+" is dropped: "++1" then fails the digit check, and "+" alone leaves empty text and
  // gives nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked per digit, so a long run of digits cannot overflow.
    if (value > 65535) return std::nullopt;
  }
  // "65535" passes every per-digit check, while "65536" fails on its last digit; "0" is accepted.
  return static_cast<std::uint16_t>(value);
}

FileSettings parse_config_file(std::string_view text) {
  FileSettings settings;
  std::size_t pos = 0;
  // Using <= still handles a last line with no line feed; text ending in '\n' yields one final
  // empty line, which is skipped.
  while (pos <= text.size()) {
    const std::size_t line_feed = text.find('\n', pos);
    const std::size_t line_end = line_feed == std::string_view::npos ? text.size() : line_feed;
    std::string_view line = text.substr(pos, line_end - pos);
    // A '\r' is removed only when a '\n' follows it, so CRLF files read like LF files.
    if (line_feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = line_end + 1;

    line = trim_white_space(line);
    // Only a line whose first non-blank character is '#' is a comment; a '#' later in the line
    // stays part of the value.
    if (line.empty() || line.front() == '#') continue;
    // The split is at the first '=', so "API_KEY=a=b" gives the key "a=b".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim_white_space(line.substr(0, equals));
    const std::string_view value = trim_white_space(line.substr(equals + 1));
    // An empty value keeps any earlier one: "API_KEY=x" followed by "API_KEY=" leaves x.
    if (value.empty()) continue;

    if (key == "API_KEY") {
      settings.api_key = std::string(value);
    } else if (key == "PORT") {
      // A later invalid PORT clears an earlier valid one, because the last PORT line decides.
      settings.port = parse_port(value);
    }
  }
  return settings;
}

CommandLineOutcome parse_command_line(const std::vector<std::string>& words, const FileSettings& file) {
  std::optional<std::string> key;
  std::optional<std::uint16_t> port;

  // Word 0 is the program name. Options match exactly, and a repeated option keeps its last value.
  std::size_t i = 1;
  while (i < words.size()) {
    const std::string& word = words[i];
    if (word == "-key") {
      const auto value = option_value(words, i);
      if (!value) return ArgumentError{"参数 -key 缺少值"};
      key = std::string(*value);
      i += 2;
    } else if (word == "-port") {
      const auto value = option_value(words, i);
      if (!value) return ArgumentError{"参数 -port 缺少值"};
      const auto parsed = parse_port(*value);
      if (!parsed) return ArgumentError{"参数 -port 必须为数字"};
      port = *parsed;
      i += 2;
    } else if (word == "-h") {
      // Help returns at once, even after earlier options, but an error earlier in the words is
      // returned first.
      return HelpRequested{};
    } else {
      const std::string_view program = words.empty() ? default_program_name : std::string_view(words[0]);
      return ArgumentError{"未知参数: " + word + "\n\n" + usage_text(program)};
    }
  }

  ServiceConfig config;
  // With no -port and no usable PORT in the file, the port is 3010.
  config.port = port ? *port : file.port.value_or(default_service_port);
  config.api_key = key ? std::move(*key) : file.api_key.value_or(std::string());
  return config;
}

std::string usage_text(std::string_view program_name) {
  const std::string name(program_name);
  std::string text;
  text += "用法:\n";
  text += "  " + name + " -key <API_KEY> -port <PORT>\n";
  text += "  " + name + " -h\n";
  text += "\n";
  text += "参数:\n";
  text += "  -key   ModelScope API Key（可被配置文件中的 API_KEY 提供）\n";
  text += "  -port  服务端口（可被配置文件中的 PORT 提供，默认 3010）\n";
  text += "  -h     显示帮助信息\n";
  text += "\n";
  text += "配置文件:\n";
  text += "  当前工作目录: 配置.env\n";
  text += "  内容格式:\n";
  text += "    API_KEY=xxx\n";
  text += "    PORT=3010";
  return text;
}

std::string render_config_file(std::string_view api_key, std::uint16_t port) {
  std::string text = "API_KEY=";
  text += api_key;
  text += '\n';
  // The default port is left out, so reading the file back gives an absent port, which resolves to
  // the same default.
  if (port != default_service_port) {
    text += "PORT=";
    text += std::to_string(port);
    text += '\n';
  }
  return text;
}

}  // namespace lumaforge
