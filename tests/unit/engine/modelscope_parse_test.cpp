/*
 * Table tests for three helpers: parse_submit_response, parse_task_response and decode_body_text.
 * Each case feeds in a raw body and states either the exact value expected or that the body must
 * be refused. The parse cases fix that only top-level members count, and that a top-level key
 * appearing twice is refused even when both values are equal. Values must have the right JSON
 * type, and anything other than one complete object is refused: trailing text, arrays, empty
 * input, HTML and invalid UTF-8. The decode cases fix how a Content-Type charset is picked and how
 * bad UTF-8 is replaced.
 */
#include "engine/modelscope_parse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lumaforge {
namespace {

struct SubmitCase {
  std::string body;
  std::optional<std::string> task_id;  // nothing: the body must be refused
};

TEST(ParseSubmitResponse, ReadsTaskIdOrRefuses) {
  const SubmitCase cases[] = {
      {R"({"task_id":"abc"})", "abc"},
      {R"({"request_id":"r-1","task_id":"abc","extra":{"task_id":5,"x":[{"task_id":1}]}})", "abc"},
      {" \n{\"request_id\":[1,2],\"task_id\":\"a\\u00e9\\\"b\\n\"}\t ", "a\xc3\xa9\"b\n"},
      {R"({"task_id":""})", ""},
      {R"({"task_id":"a","nested":{"task_id":"b","task_id":"c"}})", "a"},
      {R"({})", std::nullopt},
      {R"({"request_id":"x"})", std::nullopt},
      {R"({"Task_id":"x"})", std::nullopt},
      {R"({"task_id":"a","task_id":"b"})", std::nullopt},
      {R"({"task_id":"a","task_id":"a"})", std::nullopt},
      {R"({"task_id":5,"task_id":"a"})", std::nullopt},
      {R"({"task_id":5})", std::nullopt},
      {R"({"task_id":null})", std::nullopt},
      {R"({"task_id":true})", std::nullopt},
      {R"({"task_id":["a"]})", std::nullopt},
      {R"({"task_id":{"id":"a"}})", std::nullopt},
      {R"(["task_id","a"])", std::nullopt},
      {R"("task_id")", std::nullopt},
      {R"(null)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"task_id":"a"} x)", std::nullopt},
      {R"({"task_id":"a"}{})", std::nullopt},
      {R"({"task_id":"a",})", std::nullopt},
      {R"({"task_id":"a")", std::nullopt},
      {"<html>502 Bad Gateway</html>", std::nullopt},
      {"{\"task_id\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    const SubmitParse parsed = parse_submit_response(c.body);
    EXPECT_EQ(parsed.task_id, c.task_id) << c.body;
    // An error text is present exactly when no task id is returned, so the valid empty id comes
    // with no error.
    EXPECT_EQ(parsed.error.empty(), c.task_id.has_value()) << c.body << " -> " << parsed.error;
  }
}

TEST(ParseSubmitResponse, DescribesWhyTheBodyIsRefused) {
  // Only the words task_id, duplicate and "not a string" are fixed. The rest of each description
  // is free.
  EXPECT_NE(parse_submit_response("{}").error.find("task_id"), std::string::npos);
  EXPECT_NE(parse_submit_response(R"({"task_id":1,"task_id":2})").error.find("duplicate"), std::string::npos);
  EXPECT_NE(parse_submit_response(R"({"task_id":1})").error.find("not a string"), std::string::npos);
  EXPECT_FALSE(parse_submit_response("nope").error.empty());
}

// Escapes make the JSON reader deliver a string in pieces; the pieces must be joined.
TEST(ParseSubmitResponse, LongEscapedValueArrivesWhole) {
  std::string expected;
  std::string escaped;
  // 5000 repetitions turn 20000 escaped characters into an expected value of 15000 bytes.
  for (int i = 0; i < 5000; ++i) {
    expected += "ab\n";
    escaped += "ab\\n";
  }
  const SubmitParse parsed = parse_submit_response(R"({"task_id":")" + escaped + R"("})");
  ASSERT_TRUE(parsed.task_id.has_value()) << parsed.error;
  EXPECT_EQ(*parsed.task_id, expected);
}

struct TaskCase {
  std::string body;
  std::optional<TaskPoll> expected;
};

TEST(ParseTaskResponse, ReadsStatusAndImagesOrRefuses) {
  using Images = std::vector<std::string>;
  // A missing output_images means no images, but a null value or any element that is not a string
  // refuses the whole body. The status is kept exactly as sent, lower case and empty included.
  // Escaped slashes decode to plain ones, and the members may come in any order.
  const TaskCase cases[] = {
      {R"({"task_status":"SUCCEED","output_images":["http://a/1.jpg","http://a/2.jpg"]})",
       TaskPoll{"SUCCEED", Images{"http://a/1.jpg", "http://a/2.jpg"}}},
      {R"({"task_status":"RUNNING"})", TaskPoll{"RUNNING", {}}},
      {R"({"task_status":"PENDING","output_images":[]})", TaskPoll{"PENDING", {}}},
      {R"({"output_images":["u"],"request_id":"r","task_status":"SUCCEED","x":{"task_status":1,"output_images":null}})",
       TaskPoll{"SUCCEED", Images{"u"}}},
      {R"({"task_status":"succeed","output_images":["u"]})", TaskPoll{"succeed", Images{"u"}}},
      {R"({"task_status":"","output_images":[""]})", TaskPoll{"", Images{""}}},
      {R"({"task_status":"SUCCEED","output_images":["http:\/\/x\/a\u002fb"]})",
       TaskPoll{"SUCCEED", Images{"http://x/a/b"}}},
      {R"({"task_status":"SUCCEED","output_images":null})", std::nullopt},
      {R"({"task_status":"SUCCEED","output_images":"u"})", std::nullopt},
      {R"({"task_status":"SUCCEED","output_images":{"0":"u"}})", std::nullopt},
      {R"({"task_status":"SUCCEED","output_images":["u",1]})", std::nullopt},
      {R"({"task_status":"SUCCEED","output_images":["u",null]})", std::nullopt},
      {R"({"task_status":"SUCCEED","output_images":[["u"]]})", std::nullopt},
      {R"({"task_status":"SUCCEED","output_images":[{"url":"u"}]})", std::nullopt},
      {R"({"output_images":["u"]})", std::nullopt},
      {R"({"task_status":null})", std::nullopt},
      {R"({"task_status":1})", std::nullopt},
      {R"({"task_status":["SUCCEED"]})", std::nullopt},
      {R"({"task_status":"SUCCEED","task_status":"SUCCEED"})", std::nullopt},
      {R"({"task_status":"SUCCEED","output_images":["u"],"output_images":["u"]})", std::nullopt},
      {R"({"task_status":"RUNNING","output_images":[],"output_images":null})", std::nullopt},
      {R"(["task_status","SUCCEED"])", std::nullopt},
      {"", std::nullopt},
      {"<html>busy", std::nullopt},
      {R"({"task_status":"SUCCEED"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_task_response(c.body), c.expected) << c.body;
  }
}

struct DecodeCase {
  std::string body;
  std::string content_type;
  std::string expected;
};

TEST(DecodeBodyText, FollowsCharsetAndReplacesInvalidUtf8) {
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  // Bodies labelled ISO-8859-1, latin1 (with spaces and quotes around it), us-ascii or
  // windows-1252 are converted to UTF-8. For example, E9 becomes C3 A9, and in windows-1252 the
  // byte 80 becomes E2 82 AC. A missing charset, or one such as gbk, is read as UTF-8.
  const DecodeCase cases[] = {
      {"plain", "", "plain"},
      {"caf\xc3\xa9", "text/plain; charset=utf-8", "caf\xc3\xa9"},
      {"caf\xc3\xa9", "application/json; charset=UTF-8; x=y", "caf\xc3\xa9"},
      {"caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9"},
      {"caf\xe9", "text/plain;charset = \"latin1\"", "caf\xc3\xa9"},
      {"caf\xe9", "text/plain; charset=us-ascii", "caf\xc3\xa9"},
      {"\x80\x9f\xff", "text/html; charset=windows-1252", "\xE2\x82\xAC\xC5\xB8\xC3\xBF"},
      {"caf\xe9", "text/plain", "caf" + fffd},
      {"caf\xe9", "text/plain; charset=gbk", "caf" + fffd},
      {"\xf0\x9f\x98\x80", "", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98", "", fffd},
      {"a\xe2\x82"
       "b",
       "", "a" + fffd + "b"},
      {"\xed\xa0\x80", "", fffd + fffd + fffd},
      {"\xc0\xaf", "", fffd + fffd},
      {"\xf4\x90\x80\x80", "", fffd + fffd + fffd + fffd},
      {"\xe6\x8b\x92\xe7\xbb\x9d", "text/plain; charset=utf-8", "\xe6\x8b\x92\xe7\xbb\x9d"},
      {std::string("a\0b", 3), "", std::string("a\0b", 3)},
  };
  // A cut-off sequence gives one replacement, as F0 9F 98 does. A surrogate, an overlong form and
  // a code point above U+10FFFF give one replacement per byte. NUL passes through unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.expected) << c.content_type;
  }
}

}  // namespace
}  // namespace lumaforge
