/*
 * Turns ModelScope answer bodies into values without building a JSON tree. MemberReader is a
 * streaming boost::json handler that records only the wanted top-level members of the root object
 * and how often each appeared. parse_submit_response and parse_task_response turn that record into
 * a task id, or into a status with image URLs. decode_body_text picks a decoder from the charset
 * parameter of a Content-Type value. It converts the body to UTF-8, either by mapping single bytes
 * through windows-1252 or by copying valid UTF-8 and replacing each invalid stretch.
 */
#include "engine/modelscope_parse.hpp"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>

namespace json = boost::json;

namespace lumaforge {

namespace {

// How a wanted member's value looked: none until a value is seen, then string, array (whose
// elements are judged separately), or anything else.
enum class Kind { none, string, array, other };

// What was seen of one wanted top-level member.
struct Member {
  std::string_view name;
  // Number of times the key appeared at the root level; the parse functions reject any count but
  // 1, except that output_images may also be absent.
  int count = 0;
  Kind kind = Kind::none;
  std::string text;                // the value, when it is a string
  std::vector<std::string> items;  // the elements, when it is an array of strings
  // Starts true and turns false at the first element that is not a string, including a nested
  // array or object; it only matters when kind is array.
  bool items_are_strings = true;
};

// SAX handler that reads only the wanted members of a top-level object. boost::json::parse would
// silently keep the last of duplicated members; counting them here makes duplicates detectable.
template <std::size_t N>
class MemberReader {
 public:
  // basic_parser requires these limits from its handler; the largest std::size_t means the handler
  // itself sets no size limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit MemberReader(std::array<std::string_view, N> names) {
    for (std::size_t i = 0; i < N; ++i) members_[i].name = names[i];
  }

  bool root_is_object() const { return root_is_object_; }
  const Member& member(std::size_t i) const { return members_[i]; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  // Only an object at depth 0 counts as the root; depth 1 is then the inside of the root object,
  // where keys are matched.
  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) root_is_object_ = true;
    container_begin();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    container_end();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    // Marked as array before container_begin runs, so container_begin does not turn it into other;
    // the array's elements then arrive at depth 2.
    if (depth_ == 1 && current_) current_->kind = Kind::array;
    container_begin();
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    container_end();
    return true;
  }

  // Keys can arrive in pieces; only root-level keys are collected, and on_key supplies the last
  // piece.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    key_.append(s.data(), s.size());
    current_ = nullptr;
    for (Member& m : members_) {
      if (m.name == key_) {
        ++m.count;
        // A later duplicate must not mix its value into the first one's.
        m.kind = Kind::none;
        m.text.clear();
        m.items.clear();
        m.items_are_strings = true;
        current_ = &m;
      }
    }
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (wants_string()) string_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (wants_string()) {
      string_.append(s.data(), s.size());
      if (depth_ == 1) {
        current_->kind = Kind::string;
        current_->text = std::move(string_);
        current_ = nullptr;
      } else {
        current_->items.push_back(std::move(string_));
      }
      // A moved-from string has an unspecified value, so it is emptied before the next string is
      // collected.
      string_.clear();
      return true;
    }
    scalar();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) { return scalar(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // True when the string being read is a wanted member's value or an element of its array.
  bool wants_string() const {
    if (current_ == nullptr) return false;
    if (depth_ == 1) return true;
    // At depth 2 only the elements of an array are taken; strings inside an object value, or
    // nested deeper, are ignored.
    return depth_ == 2 && current_->kind == Kind::array;
  }

  // A non-string scalar: a wanted member's value, or an element that spoils its array.
  bool scalar() {
    if (current_ != nullptr) {
      if (depth_ == 1) {
        current_->kind = Kind::other;
        current_ = nullptr;
      } else if (depth_ == 2 && current_->kind == Kind::array) {
        current_->items_are_strings = false;
      }
    }
    return true;
  }

  void container_begin() {
    if (current_ != nullptr) {
      // An object value at the root level makes the member other; a container inside a wanted
      // array spoils it, so [["a"]] is not an array of strings.
      if (depth_ == 1 && current_->kind != Kind::array) current_->kind = Kind::other;
      if (depth_ == 2 && current_->kind == Kind::array) current_->items_are_strings = false;
    }
    ++depth_;
  }

  void container_end() {
    --depth_;
    if (depth_ == 1) current_ = nullptr;  // a wanted member's container value is complete
  }

  std::array<Member, N> members_;
  // The member whose value is being read, pointing into members_, or null between wanted values.
  Member* current_ = nullptr;
  // 0 outside the document, 1 inside the root object, 2 inside a member's array or object.
  std::size_t depth_ = 0;
  bool root_is_object_ = false;
  std::string key_;
  std::string string_;
};

// Parses `body` as one JSON document into `parser`'s handler. Returns the error description, or
// an empty text when the document is complete and nothing follows it.
template <typename Handler>
std::string run_parser(json::basic_parser<Handler>& parser, std::string_view body) {
  json::error_code ec;
  // more = false tells the parser the body is the whole input, so an unfinished document is an
  // error; used counts the bytes consumed, and anything after a complete value, as in {}x, becomes
  // extra_data.
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec && used < body.size()) ec = json::error::extra_data;
  if (ec) return ec.message();
  return {};
}

}  // namespace

SubmitParse parse_submit_response(std::string_view body) {
  // One wanted name, so member(0) is task_id; the name array after the options is forwarded to the
  // MemberReader constructor.
  json::basic_parser<MemberReader<1>> parser(json::parse_options{}, std::array<std::string_view, 1>{"task_id"});
  SubmitParse result;
  result.error = run_parser(parser, body);
  if (!result.error.empty()) return result;
  const auto& reader = parser.handler();
  const Member& task_id = reader.member(0);
  // The checks run in this order, so a root array gets the not-an-object message even though
  // task_id is then also missing.
  if (!reader.root_is_object()) {
    result.error = "the answer is not a JSON object";
  } else if (task_id.count == 0) {
    result.error = "missing member task_id";
  } else if (task_id.count > 1) {
    result.error = "duplicate member task_id";
  } else if (task_id.kind != Kind::string) {
    result.error = "task_id is not a string";
  } else {
    result.task_id = task_id.text;
  }
  return result;
}

std::optional<TaskPoll> parse_task_response(std::string_view body) {
  json::basic_parser<MemberReader<2>> parser(json::parse_options{},
                                             std::array<std::string_view, 2>{"task_status", "output_images"});
  // Any parse error, including trailing data, gives no result; the message is dropped.
  if (!run_parser(parser, body).empty()) return std::nullopt;
  const auto& reader = parser.handler();
  const Member& status = reader.member(0);
  const Member& images = reader.member(1);
  if (!reader.root_is_object()) return std::nullopt;
  // Exactly one string status is required; {"task_status":1} yields kind other and is rejected.
  if (status.count != 1 || status.kind != Kind::string) return std::nullopt;
  if (images.count > 1) return std::nullopt;
  // An empty array passes with no images, while null or ["a",2] is rejected; an absent member
  // leaves items empty.
  if (images.count == 1 && (images.kind != Kind::array || !images.items_are_strings)) return std::nullopt;
  return TaskPoll{status.text, images.items};
}

namespace {

// ASCII-only lowering that does not depend on the C locale.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Strips only spaces and tabs, the whitespace HTTP allows around header parameters.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lower-cased charset parameter of a Content-Type value, empty when there is none.
std::string charset_label(std::string_view content_type) {
  // The text before the first ';' is the media type and is never read as a parameter; with no ';'
  // there is no charset.
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    semicolon = content_type.find(';');
    // substr with npos takes the rest, so the last parameter needs no trailing ';'.
    std::string_view parameter = trim(content_type.substr(0, semicolon));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(trim(parameter.substr(0, equals)));
    std::transform(name.begin(), name.end(), name.begin(), lower);
    // Only the first charset parameter counts; parameters without '=' or with another name are
    // skipped.
    if (name != "charset") continue;
    std::string_view value = trim(parameter.substr(equals + 1));
    // A quoted value loses one pair of quotes, so text/html; Charset="ISO-8859-1" gives
    // iso-8859-1.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string label(trim(value));
    std::transform(label.begin(), label.end(), label.begin(), lower);
    return label;
  }
  return {};
}

bool is_windows_1252_label(std::string_view label) {
  static constexpr std::array<std::string_view, 17> labels{
      "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
      "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
      "us-ascii",       "windows-1252", "x-cp1252"};
  // Exact match after lowering; an unlisted label, or no label, leads to the UTF-8 decoder.
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Writes one code point as at most three bytes; it handles only values below 0x10000, which covers
// everything decode_windows_1252 passes.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_windows_1252(std::string_view body) {
  // 0x80..0x9F; the five unassigned bytes map to the C1 control of the same value.
  static constexpr std::array<std::uint16_t, 32> high{0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes outside 0x80..0x9F keep their value as the code point: 0xE9 becomes U+00E9, written as
    // C3 A9.
    append_code_point(out, (b >= 0x80 && b < 0xA0) ? high[b - 0x80] : b);
  }
  return out;
}

std::string decode_utf8_lossy(std::string_view body) {
  // U+FFFD encoded as UTF-8.
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(body.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
  std::size_t i = 0;
  while (i < body.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads 0x80..0xC1 and 0xF5..0xFF never start a valid sequence; each falls to the else branch
    // and becomes one U+FFFD.
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      // The narrowed second-byte range rejects overlong three-byte forms; every other bound stays
      // 0x80..0xBF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      out.append(replacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < needed; ++k, ++j) {
      // Only the first continuation byte uses low and high; the others must be 0x80..0xBF. For
      // example, E0 80 fails at once and gives U+FFFD, then 80 fails as a lead and gives a second
      // one.
      if (j >= body.size() || byte(j) < (k == 0 ? low : 0x80) || byte(j) > (k == 0 ? high : 0xBF)) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(body.substr(i, j - i));
    } else {
      // The offending byte (if any) starts the next sequence.
      out.append(replacement);
    }
    // On success j is past the sequence; on failure it stops at the offending byte, so F0 9F 98 at
    // the end of the body yields a single U+FFFD.
    i = j;
  }
  return out;
}

}  // namespace

// Labels of the Latin-1 family use the single-byte map; everything else, including unknown
// charsets, is read as UTF-8.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (is_windows_1252_label(charset_label(content_type))) return decode_windows_1252(body);
  return decode_utf8_lossy(body);
}

}  // namespace lumaforge
