// The two settings of the service (API key and port): parsing of 配置.env and of the command line,
// the help text, and the text the service writes back to 配置.env. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumaforge {

inline constexpr std::uint16_t default_service_port = 3010;

// The effective settings: the API key (empty when no source gave one) and the listening port.
struct ServiceConfig {
  std::string api_key;
  std::uint16_t port = default_service_port;

  bool operator==(const ServiceConfig&) const = default;
};

// What 配置.env contributes: the last usable API_KEY value and the last PORT value (absent when that
// last PORT value was not a valid port).
struct FileSettings {
  std::optional<std::string> api_key;
  std::optional<std::uint16_t> port;

  bool operator==(const FileSettings&) const = default;
};

// Returns the port for `text` made of an optional "+" and one or more ASCII digits with a value of at
// most 65535; nothing for any other text.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Returns the settings found in the text of 配置.env (KEY=value lines, "#" comment lines). Never fails:
// unusable lines are skipped.
FileSettings parse_config_file(std::string_view text);

struct HelpRequested {
  bool operator==(const HelpRequested&) const = default;
};

struct ArgumentError {
  std::string message;

  bool operator==(const ArgumentError&) const = default;
};

using CommandLineOutcome = std::variant<ServiceConfig, HelpRequested, ArgumentError>;

// Returns the outcome of the command-line `words` (program name first) combined with the file
// settings: the effective config, a request for help, or the first argument error.
CommandLineOutcome parse_command_line(const std::vector<std::string>& words, const FileSettings& file);

// Returns the help text for `program_name`: 14 lines joined by line feeds, without a final line feed.
std::string usage_text(std::string_view program_name);

// Returns the text the service writes to 配置.env: the API_KEY line, and a PORT line only when the
// port is not the default.
std::string render_config_file(std::string_view api_key, std::uint16_t port);

}  // namespace lumaforge
