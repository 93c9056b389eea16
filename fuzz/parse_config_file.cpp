// Fuzzes parse_config_file: any text is read without failing, a key it yields is a trimmed
// non-empty value of one line, and the file the service writes reads back as the key and port it
// was written with (the key trimmed), for every key that fits on one line.
#include "config/settings.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

using namespace lumaforge;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const FileSettings settings = parse_config_file(text);
  if (settings.api_key) {
    const std::string& key = *settings.api_key;
    check(!key.empty(), "an empty key was read");
    check(key.find('\n') == std::string::npos, "a key spans lines");
    check(trim_white_space(key) == key, "a key was not trimmed");
    check(text.find(key) != std::string_view::npos, "a key that is not in the text");
  }

  // The first two bytes choose the port, the rest is the key.
  if (size < 2) return 0;
  const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view key = text.substr(2);
  if (key.find('\n') != std::string_view::npos) return 0;
  const FileSettings back = parse_config_file(render_config_file(key, port));
  const std::string_view trimmed = trim_white_space(key);
  if (trimmed.empty()) {
    check(!back.api_key, "a blank key read back as a key");
  } else {
    check(back.api_key == std::string(trimmed), "the written key reads back differently");
  }
  if (port == default_service_port) {
    check(!back.port, "the default port was written");
  } else {
    check(back.port == port, "the written port reads back differently");
  }
  return 0;
}
