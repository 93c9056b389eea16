// Fuzzes parse_command_line with the input split at NUL bytes into words (the first is the program
// name). The first byte picks the file settings. Every outcome must be explained by the words.
#include <algorithm>

#include "config/settings.hpp"
#include "fuzz_support.hpp"

using namespace lumaforge;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const FileSettings file = (data[0] & 1) ? FileSettings{"file-key", 4242} : FileSettings{};
  std::vector<std::string> words = fuzz::split_at_nul(fuzz::as_text(data + 1, size - 1));
  if (data[0] & 2) words.clear();  // no words at all, not even the program name

  const CommandLineOutcome outcome = parse_command_line(words, file);
  const auto has_word = [&](std::string_view word) {
    return words.size() > 1 && std::find(words.begin() + 1, words.end(), word) != words.end();
  };

  if (const auto* error = std::get_if<ArgumentError>(&outcome)) {
    const std::string& message = error->message;
    if (message == "参数 -key 缺少值") {
      check(has_word("-key"), "a missing key value without -key");
    } else if (message == "参数 -port 缺少值" || message == "参数 -port 必须为数字") {
      check(has_word("-port"), "a port error without -port");
    } else {
      const std::string prefix = "未知参数: ";
      check(message.starts_with(prefix), "an argument error with an unknown message");
      const std::string program = words.empty() ? "lumaforge" : words[0];
      const std::string suffix = "\n\n" + usage_text(program);
      check(message.size() >= prefix.size() + suffix.size() && message.ends_with(suffix),
            "an unknown word without the help text");
      const std::string word = message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
      check(has_word(word), "an unknown word that was not given");
    }
  } else if (std::holds_alternative<HelpRequested>(outcome)) {
    check(has_word("-h"), "help without -h");
  } else {
    const ServiceConfig& config = std::get<ServiceConfig>(outcome);
    // Without the options the file decides, and without the file the defaults do.
    if (!has_word("-key")) check(config.api_key == file.api_key.value_or(""), "a key from nowhere");
    if (!has_word("-port")) check(config.port == file.port.value_or(3010), "a port from nowhere");
    if (has_word("-key") && !config.api_key.empty() && config.api_key != file.api_key) {
      check(std::find(words.begin() + 1, words.end(), config.api_key) != words.end(), "a key that was not given");
    }
  }
  // The first word after the program name is always examined as an option.
  if (words.size() > 1) {
    const std::string& first = words[1];
    if (first == "-h") {
      check(std::holds_alternative<HelpRequested>(outcome), "a leading -h did not ask for help");
    } else if (first != "-key" && first != "-port") {
      const auto* error = std::get_if<ArgumentError>(&outcome);
      check(error && error->message.starts_with("未知参数: " + first + "\n\n"), "a leading unknown word was accepted");
    }
  }
  return 0;
}
