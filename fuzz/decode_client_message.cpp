// Fuzzes decode_client_message against Boost.JSON's document parser: every frame the decoder
// accepts must be a JSON object whose listed members have the decoded values, and every object
// that meets the protocol's rules must be accepted. Also round-trips arbitrary text through the
// server-side string escaping and the decoder, and checks the key hint.
#include <boost/json.hpp>
#include <limits>
#include <variant>

#include "fuzz_support.hpp"
#include "realtime/protocol.hpp"
#include "util/text.hpp"

namespace {

using namespace lumaforge;
using fuzz::check;

constexpr std::size_t nesting_limit = 10000;  // the decoder's own allowance for skipped values

constexpr const char* tags[] = {"add_task",    "cancel_task",   "delete_task", "get_task_list",
                                "save_prompt", "delete_prompt", "get_prompts", "update_config"};

enum class Want { required_string, optional_string, optional_int64, optional_page };

struct Listed {
  const char* name;
  Want want;
};

// The members each alternative lists, in the order of the variant's alternatives.
const std::vector<std::vector<Listed>> listed_members = {
    {{"prompt", Want::required_string},
     {"resolution", Want::required_string},
     {"seed", Want::optional_int64},
     {"aspect_ratio", Want::optional_string}},
    {{"task_id", Want::required_string}},
    {{"task_id", Want::required_string}},
    {{"page", Want::optional_page}},
    {{"prompt", Want::required_string}},
    {{"prompt_id", Want::required_string}},
    {},
    {{"api_key", Want::optional_string}},
};

// Whether `value` meets `want` (a missing member is handled by the caller).
bool acceptable(const boost::json::value& value, Want want) {
  switch (want) {
    case Want::required_string: return value.is_string();
    case Want::optional_string: return value.is_null() || value.is_string();
    case Want::optional_int64: return value.is_null() || value.is_int64();
    case Want::optional_page:
      return value.is_null() || (value.is_int64() && value.get_int64() >= 0 &&
                                 value.get_int64() <= std::numeric_limits<std::uint32_t>::max());
  }
  return false;
}

// The alternative index the protocol's rules give `text`, or -1 when they make it invalid.
int expected_alternative(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = nesting_limit;
  boost::json::error_code ec;
  boost::json::value document = boost::json::parse(text, ec, {}, options);
  const auto counts = fuzz::top_level_key_counts(text, options);
  check(!ec == counts.has_value(), "the document parser and the key counter disagree about validity");
  if (ec || !document.is_object()) return -1;
  const boost::json::object& object = document.get_object();
  const auto occurrences = [&](const std::string& name) {
    const auto found = counts->find(name);
    return found == counts->end() ? 0 : found->second;
  };
  if (occurrences("type") != 1 || !object.at("type").is_string()) return -1;
  const boost::json::string& type = object.at("type").get_string();
  for (int alternative = 0; alternative < 8; ++alternative) {
    if (type != tags[alternative]) continue;
    for (const Listed& member : listed_members[alternative]) {
      const int n = occurrences(member.name);
      if (n > 1) return -1;
      if (n == 0) {
        if (member.want == Want::required_string) return -1;
        continue;
      }
      if (!acceptable(object.at(member.name), member.want)) return -1;
    }
    return alternative;
  }
  return -1;
}

// The decoded value of one member must be the document's value of it.
void check_string(const boost::json::object& object, const char* name, const std::string& decoded) {
  check(object.at(name).get_string() == decoded, "a decoded string differs from the document");
}
void check_optional_string(const boost::json::object& object, const char* name,
                           const std::optional<std::string>& decoded) {
  const auto* value = object.if_contains(name);
  if (value == nullptr || value->is_null()) {
    check(!decoded, "an absent member decoded as present");
  } else {
    check(decoded && value->get_string() == *decoded, "a decoded optional string differs from the document");
  }
}
template <typename Integer>
void check_optional_integer(const boost::json::object& object, const char* name, const std::optional<Integer>& decoded) {
  const auto* value = object.if_contains(name);
  if (value == nullptr || value->is_null()) {
    check(!decoded, "an absent integer decoded as present");
  } else {
    check(decoded && value->get_int64() == static_cast<std::int64_t>(*decoded),
          "a decoded integer differs from the document");
  }
}

void check_decoded_values(std::string_view text, const ClientMessage& message) {
  boost::json::parse_options options;
  options.max_depth = nesting_limit;
  const boost::json::object object = boost::json::parse(text, {}, options).as_object();
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, AddTask>) {
          check_string(object, "prompt", m.prompt);
          check_string(object, "resolution", m.resolution);
          check_optional_integer(object, "seed", m.seed);
          check_optional_string(object, "aspect_ratio", m.aspect_ratio);
        } else if constexpr (std::is_same_v<T, CancelTask> || std::is_same_v<T, DeleteTask>) {
          check_string(object, "task_id", m.task_id);
        } else if constexpr (std::is_same_v<T, GetTaskList>) {
          check_optional_integer(object, "page", m.page);
        } else if constexpr (std::is_same_v<T, SavePrompt>) {
          check_string(object, "prompt", m.prompt);
        } else if constexpr (std::is_same_v<T, DeletePrompt>) {
          check_string(object, "prompt_id", m.prompt_id);
        } else if constexpr (std::is_same_v<T, UpdateConfig>) {
          check_optional_string(object, "api_key", m.api_key);
        }
      },
      message);
}

// Arbitrary text as a prompt: the server's escaping must give JSON that reads back as the same
// text, and a client frame built with it must decode to exactly that prompt.
void check_round_trip(std::string_view text) {
  std::string frame = R"({"type":"save_prompt","prompt":)";
  append_json_string(frame, text);
  frame.push_back('}');
  const auto decoded = decode_client_message(frame);
  boost::json::error_code ec;
  const boost::json::value document = boost::json::parse(frame, ec);
  if (!is_valid_utf8(text)) {
    // The escaping copies bytes as they are; JSON readers refuse invalid UTF-8.
    check(!decoded && ec, "invalid UTF-8 was accepted");
    return;
  }
  check(!ec, "escaped text is not valid JSON");
  check(document.at("prompt").get_string() == text, "escaped text reads back differently");
  check(decoded && std::holds_alternative<SavePrompt>(*decoded) && std::get<SavePrompt>(*decoded).prompt == text,
        "a frame with escaped text does not decode to it");

  const std::string hint = api_key_hint_of(text);
  const std::size_t characters = utf8_char_count(text);
  check(utf8_char_count(hint) == characters, "the hint has another number of characters than the key");
  if (characters > 4) {
    std::size_t keep = text.size();
    for (int shown = 0; shown < 4; --keep) {
      if ((static_cast<unsigned char>(text[keep - 1]) & 0xC0) != 0x80) ++shown;
    }
    check(hint == std::string(characters - 4, '*') + std::string(text.substr(keep)), "wrong hint");
  } else {
    check(hint == std::string(characters, '*'), "a short key is not masked entirely");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto decoded = decode_client_message(text);
  const int expected = expected_alternative(text);
  if (expected < 0) {
    check(!decoded, "an invalid frame was decoded");
  } else {
    check(decoded.has_value(), "a valid frame was refused");
    check(static_cast<int>(decoded->index()) == expected, "decoded as the wrong alternative");
    check_decoded_values(text, *decoded);
  }
  check_round_trip(text);
  return 0;
}
