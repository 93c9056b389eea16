#include "realtime/protocol.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/text.hpp"

namespace lumaforge {
namespace {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------------
// Decoding

// The top-level members any alternative may read. Which of them an alternative lists is only
// known once "type" has been seen, and "type" may come last, so all of them are collected.
enum MemberId : std::size_t {
  member_type,
  member_prompt,
  member_resolution,
  member_seed,
  member_aspect_ratio,
  member_task_id,
  member_page,
  member_prompt_id,
  member_api_key,
  member_count,
};

constexpr std::array<std::string_view, member_count> member_names = {
    "type", "prompt", "resolution", "seed", "aspect_ratio", "task_id", "page", "prompt_id", "api_key",
};

constexpr std::size_t longest_member_name = 12;

// Nesting limit for skipped values. The parser recurses once per level; this bound keeps the
// stack use of a hostile frame small while leaving room for any real nesting.
constexpr std::size_t max_nesting_depth = 10000;

enum class ValueKind : std::uint8_t { missing, null, string, integer, other };

struct Member {
  unsigned occurrences = 0;
  ValueKind kind = ValueKind::missing;
  std::string text;          // kind == string
  std::int64_t integer = 0;  // kind == integer (a JSON integer within the signed 64-bit range)
};

std::optional<MemberId> member_id_of(std::string_view key) {
  for (std::size_t i = 0; i < member_count; ++i) {
    if (member_names[i] == key) return static_cast<MemberId>(i);
  }
  return std::nullopt;
}

// SAX handler for one client frame. It keeps the first value of every member in `member_names`
// at the top level of the object and counts how often each appears; nested values are skipped.
class FrameHandler {
 public:
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

  std::array<Member, member_count>& members() { return members_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (depth_ == 1) record(ValueKind::other);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1) record(ValueKind::other);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  // A long string arrives in parts; the parts of a kept member are appended as they come.
  bool on_string_part(json::string_view part, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1 && current_ != nullptr) current_->text.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1 && current_ != nullptr) {
      current_->text.append(part.data(), part.size());
      record(ValueKind::string);
    }
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ == 1) collect_key(part);
    return true;
  }
  bool on_key(json::string_view part, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    collect_key(part);
    current_ = nullptr;
    if (!key_too_long_) {
      if (const auto id = member_id_of(std::string_view(key_.data(), key_size_))) {
        Member& member = members_[*id];
        // Only the first occurrence is kept; a repeat is counted so a listed member can be refused.
        if (++member.occurrences == 1) current_ = &member;
      }
    }
    key_size_ = 0;
    key_too_long_ = false;
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t value, json::string_view, json::error_code& ec) {
    if (depth_ == 1 && current_ != nullptr) current_->integer = value;
    return scalar(ValueKind::integer, ec);
  }
  // Boost.JSON reports integers above the int64 range here: no listed member accepts them.
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ValueKind::other, ec); }
  // Any number with a fraction or an exponent, or too large for 64 bits.
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ValueKind::other, ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ValueKind::other, ec); }
  bool on_null(json::error_code& ec) { return scalar(ValueKind::null, ec); }

  // Comments are not enabled in the parse options, so these are never called.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The top-level value must be an object: stop at once on anything else.
  static bool fail(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  bool scalar(ValueKind kind, json::error_code& ec) {
    if (depth_ == 0) return fail(ec);
    if (depth_ == 1) record(kind);
    return true;
  }

  // Ends the value of the current top-level member.
  void record(ValueKind kind) {
    if (current_ != nullptr) current_->kind = kind;
    current_ = nullptr;
  }

  // Keys longer than every member name cannot match one, so they are not kept.
  void collect_key(json::string_view part) {
    if (key_too_long_) return;
    if (part.size() > key_.size() - key_size_) {
      key_too_long_ = true;
      return;
    }
    std::memcpy(key_.data() + key_size_, part.data(), part.size());
    key_size_ += part.size();
  }

  std::array<Member, member_count> members_{};
  Member* current_ = nullptr;  // the member whose first value is being read, if any
  std::size_t depth_ = 0;      // open objects and arrays; 1 inside the top-level object
  std::array<char, longest_member_name> key_{};
  std::size_t key_size_ = 0;
  bool key_too_long_ = false;
};

// Reads the collected members for one alternative. Every accessor fails on a repeated member,
// because only listed members are read.
class MemberReader {
 public:
  explicit MemberReader(std::array<Member, member_count>& members) : members_(members) {}

  bool ok() const { return ok_; }

  std::string required_string(MemberId id) {
    Member& member = members_[id];
    if (member.occurrences != 1 || member.kind != ValueKind::string) {
      ok_ = false;
      return {};
    }
    return std::move(member.text);
  }

  std::optional<std::string> optional_string(MemberId id) {
    Member& member = members_[id];
    if (!present(member)) return std::nullopt;
    if (member.kind != ValueKind::string) {
      ok_ = false;
      return std::nullopt;
    }
    return std::move(member.text);
  }

  std::optional<std::int64_t> optional_integer(MemberId id, std::int64_t min, std::int64_t max) {
    const Member& member = members_[id];
    if (!present(member)) return std::nullopt;
    if (member.kind != ValueKind::integer || member.integer < min || member.integer > max) {
      ok_ = false;
      return std::nullopt;
    }
    return member.integer;
  }

 private:
  // False for a missing or null member; a repeat makes the whole message invalid.
  bool present(const Member& member) {
    if (member.occurrences > 1) ok_ = false;
    return member.occurrences == 1 && member.kind != ValueKind::null;
  }

  std::array<Member, member_count>& members_;
  bool ok_ = true;
};

std::optional<ClientMessage> build_message(std::array<Member, member_count>& members) {
  const Member& type = members[member_type];
  if (type.occurrences != 1 || type.kind != ValueKind::string) return std::nullopt;
  const std::string_view tag = type.text;

  MemberReader reader(members);
  ClientMessage message;
  if (tag == "add_task") {
    AddTask add;
    add.prompt = reader.required_string(member_prompt);
    add.resolution = reader.required_string(member_resolution);
    add.seed = reader.optional_integer(member_seed, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max());
    add.aspect_ratio = reader.optional_string(member_aspect_ratio);
    message = std::move(add);
  } else if (tag == "cancel_task") {
    message = CancelTask{reader.required_string(member_task_id)};
  } else if (tag == "delete_task") {
    message = DeleteTask{reader.required_string(member_task_id)};
  } else if (tag == "get_task_list") {
    const auto page = reader.optional_integer(member_page, 0, std::numeric_limits<std::uint32_t>::max());
    GetTaskList list;
    if (page) list.page = static_cast<std::uint32_t>(*page);
    message = list;
  } else if (tag == "save_prompt") {
    message = SavePrompt{reader.required_string(member_prompt)};
  } else if (tag == "delete_prompt") {
    message = DeletePrompt{reader.required_string(member_prompt_id)};
  } else if (tag == "get_prompts") {
    message = GetPrompts{};
  } else if (tag == "update_config") {
    message = UpdateConfig{reader.optional_string(member_api_key)};
  } else {
    return std::nullopt;
  }
  if (!reader.ok()) return std::nullopt;
  return message;
}

// ---------------------------------------------------------------------------------------------
// Encoding

constexpr bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

constexpr std::uint64_t byte_ones = 0x0101010101010101ULL;
constexpr std::uint64_t byte_highs = 0x8080808080808080ULL;

// True when some byte of `word` is below 0x20, a quotation mark or a reverse solidus. Each test is
// the exact "some byte is zero / below n" bit trick, so a false answer clears all eight bytes.
constexpr bool word_needs_escape(std::uint64_t word) {
  const std::uint64_t below_space = (word - byte_ones * 0x20) & ~word & byte_highs;
  const std::uint64_t quote = word ^ (byte_ones * '"');
  const std::uint64_t backslash = word ^ (byte_ones * '\\');
  const std::uint64_t is_quote = (quote - byte_ones) & ~quote & byte_highs;
  const std::uint64_t is_backslash = (backslash - byte_ones) & ~backslash & byte_highs;
  return (below_space | is_quote | is_backslash) != 0;
}

// Returns the first character in [p, end) that needs escaping, or end. Images are megabytes of
// Base64 without any such character, so this scans 32 bytes per step where SSE2 is available and
// eight bytes per step elsewhere.
const char* find_escape(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const auto hits = [&](__m128i bytes) {
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);  // bytes <= 0x1F
    return _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
  };
  while (end - p >= 32) {
    const __m128i low = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m128i high = hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    if (_mm_movemask_epi8(_mm_or_si128(low, high)) != 0) break;
    p += 32;
  }
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (word_needs_escape(word)) break;
    p += 8;
  }
  while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  constexpr char hex[] = "0123456789abcdef";
  const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
  out.append(escaped, sizeof escaped);
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

void append_saved_prompt(std::string& out, const SavedPrompt& prompt) {
  out.append("{\"id\":");
  append_json_string(out, prompt.id);
  out.append(",\"prompt\":");
  append_json_string(out, prompt.prompt);
  out.append(",\"created_at\":");
  append_integer(out, prompt.created_at);
  out.push_back('}');
}

// Room for the members' names and numbers beside the texts themselves.
constexpr std::size_t object_overhead = 192;

std::size_t estimated_size(const std::optional<std::string>& text) {
  return text ? text->size() : 0;
}

std::size_t estimated_size(const Task& task) {
  return object_overhead + task.id.size() + task.prompt.size() + task.resolution.size() +
         estimated_size(task.aspect_ratio) + estimated_size(task.image) + estimated_size(task.error);
}

std::size_t estimated_size(const SavedPrompt& prompt) {
  return object_overhead + prompt.id.size() + prompt.prompt.size();
}

// An upper bound of the encoded size for texts without escapes, so one reservation suffices.
std::size_t estimated_size(const ServerMessage& message) {
  return std::visit(
      [](const auto& alternative) -> std::size_t {
        using T = std::decay_t<decltype(alternative)>;
        std::size_t size = object_overhead;
        if constexpr (std::is_same_v<T, TaskAdded> || std::is_same_v<T, TaskUpdated>) {
          size += estimated_size(alternative.task);
        } else if constexpr (std::is_same_v<T, TaskDeleted>) {
          size += alternative.task_id.size();
        } else if constexpr (std::is_same_v<T, TaskList>) {
          for (const Task& task : alternative.tasks) size += estimated_size(task);
        } else if constexpr (std::is_same_v<T, ConfigHint>) {
          size += alternative.api_key_hint.size();
        } else if constexpr (std::is_same_v<T, PromptList>) {
          for (const SavedPrompt& prompt : alternative.prompts) size += estimated_size(prompt);
        } else if constexpr (std::is_same_v<T, PromptSaved>) {
          size += estimated_size(alternative.prompt);
        } else if constexpr (std::is_same_v<T, PromptDeleted>) {
          size += alternative.prompt_id.size();
        }
        return size;
      },
      message);
}

struct MessageEncoder {
  std::string& out;

  void operator()(const TaskAdded& m) const {
    out.append("{\"type\":\"task_added\",\"task\":");
    encode_task_append(out, m.task);
    out.push_back('}');
  }
  void operator()(const TaskUpdated& m) const {
    out.append("{\"type\":\"task_updated\",\"task\":");
    encode_task_append(out, m.task);
    out.push_back('}');
  }
  void operator()(const TaskDeleted& m) const {
    out.append("{\"type\":\"task_deleted\",\"task_id\":");
    append_json_string(out, m.task_id);
    out.push_back('}');
  }
  void operator()(const TaskList& m) const {
    out.append("{\"type\":\"task_list\",\"tasks\":[");
    for (std::size_t i = 0; i < m.tasks.size(); ++i) {
      if (i != 0) out.push_back(',');
      encode_task_append(out, m.tasks[i]);
    }
    out.append("],\"total\":");
    append_integer(out, m.total);
    out.append(",\"page\":");
    append_integer(out, m.page);
    out.push_back('}');
  }
  void operator()(const ConfigHint& m) const {
    out.append("{\"type\":\"config\",\"api_key_hint\":");
    append_json_string(out, m.api_key_hint);
    out.push_back('}');
  }
  void operator()(const Stats& m) const {
    out.append("{\"type\":\"stats\",\"total_completed\":");
    append_integer(out, m.stats.total_completed);
    out.append(",\"today_completed\":");
    append_integer(out, m.stats.today_completed);
    out.append(",\"today_limit\":");
    append_integer(out, m.stats.today_limit);
    out.append(",\"week_completed\":");
    append_integer(out, m.stats.week_completed);
    out.push_back('}');
  }
  void operator()(const PromptList& m) const {
    out.append("{\"type\":\"prompt_list\",\"prompts\":[");
    for (std::size_t i = 0; i < m.prompts.size(); ++i) {
      if (i != 0) out.push_back(',');
      append_saved_prompt(out, m.prompts[i]);
    }
    out.append("]}");
  }
  void operator()(const PromptSaved& m) const {
    out.append("{\"type\":\"prompt_saved\",\"prompt\":");
    append_saved_prompt(out, m.prompt);
    out.push_back('}');
  }
  void operator()(const PromptDeleted& m) const {
    out.append("{\"type\":\"prompt_deleted\",\"prompt_id\":");
    append_json_string(out, m.prompt_id);
    out.push_back('}');
  }
};

constexpr bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::optional<ClientMessage> decode_client_message(std::string_view text) {
  try {
    json::parse_options options;
    options.max_depth = max_nesting_depth;
    json::basic_parser<FrameHandler> parser(options);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // The parser stops after the value and its trailing white space: anything left is extra.
    if (ec || used != text.size()) return std::nullopt;
    return build_message(parser.handler().members());
  } catch (const std::exception&) {
    // Out of memory while collecting a huge frame: the frame is dropped like any invalid one.
    return std::nullopt;
  }
}

std::string encode_server_message(const ServerMessage& message) {
  std::string out;
  encode_server_message_append(out, message);
  return out;
}

void encode_server_message_append(std::string& out, const ServerMessage& message) {
  out.reserve(out.size() + estimated_size(message));
  std::visit(MessageEncoder{out}, message);
}

void encode_task_append(std::string& out, const Task& task) {
  encode_task_with_image_append(out, task,
                                task.image ? std::optional<std::string_view>(*task.image) : std::nullopt);
}

namespace {

// A task object up to and including its progress.
void append_task_start(std::string& out, const Task& task) {
  out.append("{\"id\":");
  append_json_string(out, task.id);
  out.append(",\"mode\":\"txt2img\",\"prompt\":");
  append_json_string(out, task.prompt);
  out.append(",\"resolution\":");
  append_json_string(out, task.resolution);
  out.append(",\"seed\":");
  append_integer(out, task.seed);
  out.append(",\"aspect_ratio\":");
  append_optional_string(out, task.aspect_ratio);
  out.append(",\"status\":\"");
  out.append(status_text(task.status));
  out.append("\",\"progress\":");
  append_integer(out, static_cast<unsigned>(task.progress));
}

// The rest of a task object after its image: error, has_image, the closing brace.
void append_task_end(std::string& out, const Task& task) {
  out.append(",\"error\":");
  append_optional_string(out, task.error);
  if (task.has_image) out.append(",\"has_image\":true");
  out.push_back('}');
}

}  // namespace

void encode_task_with_image_append(std::string& out, const Task& task, std::optional<std::string_view> image) {
  append_task_start(out, task);
  if (image) {
    out.append(",\"image\":");
    append_json_string(out, *image);
  }
  append_task_end(out, task);
}

void encode_server_message_parts(const ServerMessage& message, EncodedParts& parts) {
  parts.head.clear();
  parts.middle = {};
  parts.tail.clear();
  const auto* updated = std::get_if<TaskUpdated>(&message);
  if (updated != nullptr && updated->task.image) {
    const std::string_view image = *updated->task.image;
    if (find_escape(image.data(), image.data() + image.size()) == image.data() + image.size()) {
      parts.head.append("{\"type\":\"task_updated\",\"task\":");
      append_task_start(parts.head, updated->task);
      parts.head.append(",\"image\":\"");
      parts.middle = image;
      parts.tail.push_back('"');
      append_task_end(parts.tail, updated->task);
      parts.tail.push_back('}');
      return;
    }
  }
  encode_server_message_append(parts.head, message);
}

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  while (true) {
    const char* const run_end = find_escape(p, end);
    out.append(p, static_cast<std::size_t>(run_end - p));
    if (run_end == end) break;
    append_escape(out, static_cast<unsigned char>(*run_end));
    p = run_end + 1;
  }
  out.push_back('"');
}

std::string api_key_hint_of(std::string_view api_key) {
  const std::size_t characters = utf8_char_count(api_key);
  if (characters <= 4) return std::string(characters, '*');
  // Walk back over the last four characters (continuation bytes belong to the character before).
  std::size_t start = api_key.size();
  for (std::size_t seen = 0; seen < 4;) {
    --start;
    if (!is_continuation_byte(api_key[start])) ++seen;
  }
  std::string hint(characters - 4, '*');
  hint.append(api_key.substr(start));
  return hint;
}

void encode_task_list_begin(std::string& out) { out.append("{\"type\":\"task_list\",\"tasks\":["); }

void encode_task_list_end(std::string& out, std::uint64_t total, std::uint32_t page) {
  out.append("],\"total\":");
  append_integer(out, total);
  out.append(",\"page\":");
  append_integer(out, page);
  out.push_back('}');
}

void encode_task_list_append(std::string& out, const std::vector<Task>& tasks, std::uint64_t total,
                             std::uint32_t page, const ImageSource& image_of) {
  encode_task_list_begin(out);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i != 0) out.push_back(',');
    const Task& task = tasks[i];
    std::optional<std::string_view> image;
    if (task.image) {
      image = *task.image;
    } else if (task.has_image) {
      image = image_of(task);
    }
    encode_task_with_image_append(out, task, image);
  }
  encode_task_list_end(out, total, page);
}

}  // namespace lumaforge
