/*
 * Tests the realtime protocol in both directions. decode_client_message turns one text frame into
 * a ClientMessage variant, or nullopt when the frame is rejected. encode_server_message, its
 * appending form and its three-part form write ServerMessage variants and Task objects as JSON
 * with a fixed member order. append_json_string's escaping is checked against a simple per-byte
 * reference, both exhaustively around its block scan and on random bytes. api_key_hint_of's
 * masking of all but the last four characters is checked as well. Most tests are tables of cases,
 * each run under SCOPED_TRACE so a failure names its case.
 */
#include "realtime/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lumaforge {
namespace {

// ---------------------------------------------------------------------------------------------
// Decoding

struct DecodeCase {
  // Short label shown in the trace together with the frame.
  std::string name;
  // Raw frame text passed to the decoder unchanged.
  std::string frame;
  std::optional<ClientMessage> expected;  // nullopt: the frame is invalid
};

// Builds an AddTask in the order prompt, resolution, seed, aspect ratio, so table rows can leave
// out the trailing optional members.
AddTask add_task(std::string prompt, std::string resolution, std::optional<std::int64_t> seed = std::nullopt,
                 std::optional<std::string> aspect_ratio = std::nullopt) {
  return AddTask{std::move(prompt), std::move(resolution), seed, std::move(aspect_ratio)};
}

// Runs every case through decode_client_message and compares the result with the expected message.
void run_decode_cases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.frame);
    const std::optional<ClientMessage> decoded = decode_client_message(c.frame);
    // ASSERT returns from this helper, so a wrong accept or reject stops the remaining cases in
    // the same table.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value());
    if (c.expected) {
      // The variant index is compared before full equality so that a failure shows which
      // alternative was decoded, not only that the two differ.
      EXPECT_EQ(decoded->index(), c.expected->index());
      EXPECT_TRUE(*decoded == *c.expected);
    }
  }
}

// For add_task, prompt and resolution are required strings, and seed and aspect_ratio are
// optional, with null meaning absent. A seed must be a plain integer literal within int64: any
// fraction, exponent, "1.0" or out-of-range value is rejected, while "-0" gives 0. Repeating a
// listed member is an error even with the same value or with null. Unlisted members, such as
// "mode", may repeat with any type and are skipped together with anything nested inside them. Key
// escapes are decoded before names are compared.
TEST(DecodeClientMessage, AddTask) {
  // An empty optional as the expected value marks a frame that must be rejected.
  const std::optional<ClientMessage> invalid;
  run_decode_cases({
      {"only required members", R"({"type":"add_task","prompt":"a cat","resolution":"1k"})", add_task("a cat", "1k")},
      {"null optionals are absent",
       R"({"type":"add_task","prompt":"a cat","resolution":"1k","seed":null,"aspect_ratio":null})",
       add_task("a cat", "1k")},
      {"all members and the page's mode",
       R"({"type":"add_task","prompt":"p","resolution":"2k","seed":42,"aspect_ratio":"16:9","mode":"txt2img"})",
       add_task("p", "2k", 42, "16:9")},
      {"type after the other members", R"({"prompt":"p","seed":7,"resolution":"4k","type":"add_task"})",
       add_task("p", "4k", 7)},
      {"seed -1 is kept for the handler", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":-1})",
       add_task("p", "1k", -1)},
      {"largest seed", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":9223372036854775807})",
       add_task("p", "1k", INT64_MAX)},
      {"smallest seed", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":-9223372036854775808})",
       add_task("p", "1k", INT64_MIN)},
      {"seed -0", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":-0})", add_task("p", "1k", 0)},
      {"empty strings are kept", R"({"type":"add_task","prompt":"","resolution":"","aspect_ratio":""})",
       add_task("", "", std::nullopt, "")},
      {"strings are not trimmed", R"({"type":"add_task","prompt":"  p \t","resolution":" 1K"})",
       add_task("  p \t", " 1K")},
      {"unlisted member repeats",
       R"({"type":"add_task","mode":"a","prompt":"p","mode":1,"resolution":"1k","mode":null})", add_task("p", "1k")},
      {"nested members named like listed ones are skipped",
       R"({"type":"add_task","extra":{"prompt":"inner","type":"get_prompts","seed":"x","deep":[{"prompt":1},[{"resolution":[]}]]},"prompt":"outer","list":[["prompt","seed"],{"seed":1.5}],"resolution":"1k"})",
       add_task("outer", "1k")},
      {"escaped key names match", R"({"ty\u0070e":"add_task","pro\u006dpt":"p","resolution":"1k"})",
       add_task("p", "1k")},
      {"unlisted keys that extend listed names",
       R"({"type":"add_task","prompt":"p","resolution":"1k","seeds":"x","prompt2":1,"typex":2})", add_task("p", "1k")},
      {"missing resolution", R"({"type":"add_task","prompt":"p"})", invalid},
      {"missing prompt", R"({"type":"add_task","resolution":"1k"})", invalid},
      {"prompt null", R"({"type":"add_task","prompt":null,"resolution":"1k"})", invalid},
      {"prompt a number", R"({"type":"add_task","prompt":5,"resolution":"1k"})", invalid},
      {"resolution an array", R"({"type":"add_task","prompt":"p","resolution":["1k"]})", invalid},
      {"prompt twice", R"({"type":"add_task","prompt":"p","resolution":"1k","prompt":"q"})", invalid},
      {"prompt twice, same value", R"({"type":"add_task","prompt":"p","prompt":"p","resolution":"1k"})", invalid},
      {"seed twice", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":1,"seed":1})", invalid},
      {"seed null twice", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":null,"seed":null})", invalid},
      {"aspect_ratio twice",
       R"({"type":"add_task","prompt":"p","resolution":"1k","aspect_ratio":"1:1","aspect_ratio":"1:1"})", invalid},
      {"seed a string", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":"7"})", invalid},
      {"seed with a fraction", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":1.5})", invalid},
      {"seed 1.0", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":1.0})", invalid},
      {"seed with an exponent", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":1e3})", invalid},
      {"seed above int64", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":9223372036854775808})", invalid},
      {"seed below int64", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":-9223372036854775809})",
       invalid},
      {"seed far above 64 bits",
       R"({"type":"add_task","prompt":"p","resolution":"1k","seed":123456789012345678901234})", invalid},
      {"seed a boolean", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":true})", invalid},
      {"seed an object", R"({"type":"add_task","prompt":"p","resolution":"1k","seed":{}})", invalid},
      {"aspect_ratio a number", R"({"type":"add_task","prompt":"p","resolution":"1k","aspect_ratio":1})", invalid},
  });
}

// For the other alternatives, required ids must be strings and not null. The page of get_task_list
// is optional and must fit in an unsigned 32-bit value, so -1 and 4294967296 fail. update_config
// treats a missing or null api_key as no key but keeps an empty string. Each alternative ignores,
// and lets repeat, members it does not list, even ones another alternative requires.
TEST(DecodeClientMessage, OtherAlternatives) {
  const std::optional<ClientMessage> invalid;
  run_decode_cases({
      {"cancel_task", R"({"type":"cancel_task","task_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})",
       CancelTask{"01ARZ3NDEKTSV4RRFFQ69G5FAV"}},
      {"cancel_task without task_id", R"({"type":"cancel_task"})", invalid},
      {"cancel_task with numeric task_id", R"({"type":"cancel_task","task_id":5})", invalid},
      {"cancel_task with task_id twice", R"({"type":"cancel_task","task_id":"a","task_id":"b"})", invalid},
      {"cancel_task ignores repeated members it does not list",
       R"({"type":"cancel_task","prompt":"x","prompt":5,"task_id":"a","page":-1})", CancelTask{"a"}},
      {"delete_task", R"({"task_id":"x/y","type":"delete_task"})", DeleteTask{"x/y"}},
      {"delete_task with null task_id", R"({"type":"delete_task","task_id":null})", invalid},
      {"get_task_list without page", R"({"type":"get_task_list"})", GetTaskList{}},
      {"get_task_list with null page", R"({"type":"get_task_list","page":null})", GetTaskList{}},
      {"get_task_list page 0", R"({"type":"get_task_list","page":0})", GetTaskList{0u}},
      {"get_task_list page 3", R"({"type":"get_task_list","page":3})", GetTaskList{3u}},
      {"get_task_list largest page", R"({"type":"get_task_list","page":4294967295})", GetTaskList{4294967295u}},
      {"get_task_list page -1", R"({"type":"get_task_list","page":-1})", invalid},
      {"get_task_list page 2^32", R"({"type":"get_task_list","page":4294967296})", invalid},
      {"get_task_list page beyond int64", R"({"type":"get_task_list","page":18446744073709551615})", invalid},
      {"get_task_list page 1.5", R"({"type":"get_task_list","page":1.5})", invalid},
      {"get_task_list page as text", R"({"type":"get_task_list","page":"2"})", invalid},
      {"get_task_list page twice", R"({"type":"get_task_list","page":1,"page":1})", invalid},
      {"save_prompt", R"({"type":"save_prompt","prompt":"a \"cat\"\n"})", SavePrompt{"a \"cat\"\n"}},
      {"save_prompt without prompt", R"({"type":"save_prompt"})", invalid},
      {"save_prompt ignores a seed", R"({"type":"save_prompt","prompt":"p","seed":"x"})", SavePrompt{"p"}},
      {"delete_prompt", R"({"type":"delete_prompt","prompt_id":"id1"})", DeletePrompt{"id1"}},
      {"delete_prompt with task_id instead", R"({"type":"delete_prompt","task_id":"id1"})", invalid},
      {"get_prompts", R"({"type":"get_prompts"})", GetPrompts{}},
      {"get_prompts with extras", R"({"type":"get_prompts","prompt":5,"prompt":[],"x":{"y":[1,2,{"z":null}]}})",
       GetPrompts{}},
      {"update_config with key", R"({"type":"update_config","api_key":"ms-123"})", UpdateConfig{"ms-123"}},
      {"update_config with empty key", R"({"type":"update_config","api_key":""})", UpdateConfig{""}},
      {"update_config without api_key", R"({"type":"update_config"})", UpdateConfig{}},
      {"update_config with null api_key", R"({"type":"update_config","api_key":null})", UpdateConfig{}},
      {"update_config with numeric api_key", R"({"type":"update_config","api_key":123})", invalid},
      {"update_config with api_key twice", R"({"type":"update_config","api_key":"a","api_key":"a"})", invalid},
  });
}

// A frame must be exactly one JSON object, with only JSON white space around and between tokens.
// Comments, single quotes, trailing commas and anything after the object are rejected, as is a
// trailing NUL. The type tag must match an accepted client tag exactly, in case and spacing, and
// server tags are refused. UTF-8 is validated and raw control characters are refused, even inside
// members that are otherwise ignored.
TEST(DecodeClientMessage, TypeAndDocumentShape) {
  const std::optional<ClientMessage> invalid;
  run_decode_cases({
      {"surrounding white space", " \t\r\n{\"type\":\"get_prompts\"} \n\t\r ", GetPrompts{}},
      {"white space between tokens", "{ \"type\" :\n\"get_prompts\" , \"x\" : [ 1 , 2 ] }", GetPrompts{}},
      {"tag in other case", R"({"type":"Add_Task","prompt":"p","resolution":"1k"})", invalid},
      {"tag in upper case", R"({"type":"GET_PROMPTS"})", invalid},
      {"tag with a space", R"({"type":"get_prompts "})", invalid},
      {"unknown tag", R"({"type":"ping"})", invalid},
      {"server tag", R"({"type":"task_list"})", invalid},
      {"no type", R"({"prompt":"p","resolution":"1k"})", invalid},
      {"type a number", R"({"type":1})", invalid},
      {"type null", R"({"type":null})", invalid},
      {"type an array", R"({"type":["get_prompts"]})", invalid},
      {"type twice", R"({"type":"get_prompts","type":"get_prompts"})", invalid},
      {"type twice, second differs", R"({"type":"get_prompts","type":"update_config"})", invalid},
      {"Type is not type", R"({"Type":"get_prompts"})", invalid},
      {"empty object", "{}", invalid},
      {"empty text", "", invalid},
      {"only white space", "  \n", invalid},
      {"not JSON", "hello", invalid},
      {"unterminated object", R"({"type":"get_prompts")", invalid},
      {"unterminated string", R"({"type":"get_prompts)", invalid},
      {"trailing garbage", R"({"type":"get_prompts"}x)", invalid},
      {"trailing garbage after space", R"({"type":"get_prompts"} ;)", invalid},
      {"two objects", R"({"type":"get_prompts"}{"type":"get_prompts"})", invalid},
      {"object then number", R"({"type":"get_prompts"} 1)", invalid},
      {"trailing comma", R"({"type":"get_prompts",})", invalid},
      {"comment", R"(/* x */{"type":"get_prompts"})", invalid},
      {"single quotes", R"({'type':'get_prompts'})", invalid},
      {"array at the top", R"([{"type":"get_prompts"}])", invalid},
      {"string at the top", R"("get_prompts")", invalid},
      {"null at the top", "null", invalid},
      {"number at the top", "1", invalid},
      {"NUL after the object", std::string("{\"type\":\"get_prompts\"}\0", 23), invalid},
      {"invalid UTF-8 in a value", "{\"type\":\"save_prompt\",\"prompt\":\"\xFF\"}", invalid},
      {"invalid UTF-8 in an unknown member", "{\"type\":\"get_prompts\",\"x\":\"\xC3\"}", invalid},
      {"raw control character in a string", "{\"type\":\"save_prompt\",\"prompt\":\"a\nb\"}", invalid},
  });
}

// Checks that the standard escapes are decoded, that a surrogate pair becomes one four-byte UTF-8
// character and that raw UTF-8 passes through unchanged.
TEST(DecodeClientMessage, StringsDecodeEscapesAndKeepUtf8) {
  const auto decoded = decode_client_message(
      R"({"type":"save_prompt","prompt":"\u4e2d\u6587 \"q\" \\ \/ \b\f\n\r\t \u0001 \ud83d\ude00 中文"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<SavePrompt>(*decoded).prompt, "中文 \"q\" \\ / \b\f\n\r\t \x01 \xF0\x9F\x98\x80 中文");
}

// Wraps the value 1 in alternating objects keyed "prompt" and arrays, for example {"prompt":[1]}
// at depth 2. Only the outer prompt may be taken, and nesting this deep must still be accepted.
TEST(DecodeClientMessage, DeeplyNestedUnknownMemberIsSkipped) {
  for (const std::size_t depth : {2u, 100u, 5000u}) {
    SCOPED_TRACE(depth);
    std::string frame = R"({"type":"save_prompt","x":)";
    // Even levels open an object whose single member is named "prompt", and odd levels open an
    // array.
    for (std::size_t i = 0; i < depth; ++i) frame += i % 2 == 0 ? R"({"prompt":)" : "[";
    frame += "1";
    // Counts i back down from depth - 1 so that each closer has the same parity as its opener and
    // the brackets nest properly.
    for (std::size_t i = depth; i-- > 0;) frame += i % 2 == 0 ? "}" : "]";
    frame += R"(,"prompt":"outer"})";
    const auto decoded = decode_client_message(frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<SavePrompt>(*decoded).prompt, "outer");
  }
}

// Four million unclosed-then-closed brackets must give nullopt instead of a crash, because the
// parser stops once nesting passes its bound.
TEST(DecodeClientMessage, HostileNestingIsRefusedWithoutExhaustingTheStack) {
  // Nesting is bounded (far beyond any real message) because the parser recurses once per level.
  const std::size_t depth = 4'000'000;
  // The brackets form one unknown member, so the rejection comes from depth alone and not from the
  // member's name.
  const std::string frame = R"({"type":"get_prompts","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_FALSE(decode_client_message(frame));
}

// Builds a 16 MiB prompt and its JSON-escaped form, then decodes a frame that also holds a
// 100000-character unknown key before "type" and a 1 MiB unknown member named "promptX".
TEST(DecodeClientMessage, LargeFrames) {
  // A 16 MiB prompt with escapes spread through it arrives in many parts and must come out whole.
  std::string prompt;
  prompt.reserve(16u << 20);
  while (prompt.size() < (16u << 20)) prompt += "0123456789abcdef中文\"\\\n";
  std::string escaped;
  escaped.reserve(prompt.size() * 2);
  for (const char c : prompt) {
    // A quote or backslash gets a backslash in front; the next line then adds the character
    // itself, or "\n" in place of a line break.
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  // The key is long but unlisted, so it is skipped.
  const std::string long_key(100000, 'k');
  const std::string frame = R"({")" + long_key + R"(":"v","type":"add_task","prompt":")" + escaped +
                            R"(","resolution":"1k","promptX":")" + std::string(1 << 20, 'x') + R"("})";
  const auto decoded = decode_client_message(frame);
  ASSERT_TRUE(decoded);
  const AddTask& add = std::get<AddTask>(*decoded);
  EXPECT_EQ(add.prompt.size(), prompt.size());
  EXPECT_TRUE(add.prompt == prompt);
  EXPECT_EQ(add.resolution, "1k");

  // The same frame with a second huge prompt is refused.
  const std::string duplicated =
      R"({"type":"add_task","prompt":")" + escaped + R"(","resolution":"1k","prompt":")" + escaped + R"("})";
  // The second prompt makes the frame invalid even after a prompt of this size has already been
  // decoded.
  EXPECT_FALSE(decode_client_message(duplicated));
}

// ---------------------------------------------------------------------------------------------
// Encoding

Task queued_task() {
  // Only the fields the tests set are listed; the expected JSON shows that the remaining defaults
  // encode as status "queued", progress 0 and null aspect ratio and error.
  Task task;
  task.id = "01HZX3QK6Y2B9V7N4M8P0R5T1W";
  task.prompt = "a cat";
  task.resolution = "1k";
  task.seed = 42;
  return task;
}

// Adds an image, a ratio and a completed status; its expected JSON is the one form that carries
// both "image" and "has_image".
Task completed_task() {
  Task task = queued_task();
  task.aspect_ratio = "16:9";
  task.image = "data:image/jpeg;base64,/9j/4AAQSkZJRg+/=";
  task.has_image = true;
  task.status = TaskStatus::completed;
  task.progress = 100;
  return task;
}

// The expected member order is id, mode (always "txt2img"), prompt, resolution, seed,
// aspect_ratio, status, progress, image, error and has_image. image appears only when set and
// has_image only when true. Progress is written as stored, with no clamping.
TEST(EncodeServerMessage, TaskObjects) {
  struct Case {
    std::string name;
    Task task;
    std::string expected;
  };
  Task failed = queued_task();
  failed.status = TaskStatus::failed;
  failed.progress = 30;
  failed.seed = -7;
  failed.error = "API 返回错误 401 Unauthorized: \"bad key\"";
  Task listed = completed_task();  // as copied from the task table: the flag without the text
  // A list entry keeps has_image true while the image text is dropped, so the output has
  // "has_image" but no "image" member.
  listed.image.reset();
  Task extremes = queued_task();
  extremes.seed = INT64_MIN;
  extremes.status = TaskStatus::cancelled;
  // 255 lies outside 0 to 100 and is still written unchanged.
  extremes.progress = 255;
  Task processing = queued_task();
  processing.status = TaskStatus::processing;
  processing.progress = 10;
  processing.seed = INT64_MAX;
  processing.aspect_ratio = "";

  const std::vector<Case> cases = {
      {"queued", queued_task(),
       R"({"id":"01HZX3QK6Y2B9V7N4M8P0R5T1W","mode":"txt2img","prompt":"a cat","resolution":"1k","seed":42,"aspect_ratio":null,"status":"queued","progress":0,"error":null})"},
      {"completed", completed_task(),
       R"({"id":"01HZX3QK6Y2B9V7N4M8P0R5T1W","mode":"txt2img","prompt":"a cat","resolution":"1k","seed":42,"aspect_ratio":"16:9","status":"completed","progress":100,"image":"data:image/jpeg;base64,/9j/4AAQSkZJRg+/=","error":null,"has_image":true})"},
      {"failed with negative seed", failed,
       R"({"id":"01HZX3QK6Y2B9V7N4M8P0R5T1W","mode":"txt2img","prompt":"a cat","resolution":"1k","seed":-7,"aspect_ratio":null,"status":"failed","progress":30,"error":"API 返回错误 401 Unauthorized: \"bad key\""})"},
      {"has_image without image text", listed,
       R"({"id":"01HZX3QK6Y2B9V7N4M8P0R5T1W","mode":"txt2img","prompt":"a cat","resolution":"1k","seed":42,"aspect_ratio":"16:9","status":"completed","progress":100,"error":null,"has_image":true})"},
      {"smallest seed, cancelled, progress out of the usual range", extremes,
       R"({"id":"01HZX3QK6Y2B9V7N4M8P0R5T1W","mode":"txt2img","prompt":"a cat","resolution":"1k","seed":-9223372036854775808,"aspect_ratio":null,"status":"cancelled","progress":255,"error":null})"},
      {"largest seed, processing, empty aspect ratio", processing,
       R"({"id":"01HZX3QK6Y2B9V7N4M8P0R5T1W","mode":"txt2img","prompt":"a cat","resolution":"1k","seed":9223372036854775807,"aspect_ratio":"","status":"processing","progress":10,"error":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty string shows that encode_task_append adds to the end and does not
    // clear the buffer.
    std::string out = "prefix";
    encode_task_append(out, c.task);
    EXPECT_EQ(out, "prefix" + c.expected);
  }
}

// Covers every server message kind with its tag and members. Task objects inside are written
// exactly as encode_task_append writes them, and unsigned totals, pages and counts are written up
// to their largest values.
TEST(EncodeServerMessage, EveryKind) {
  struct Case {
    std::string name;
    ServerMessage message;
    std::string expected;
  };
  const std::string queued_json =
      R"({"id":"01HZX3QK6Y2B9V7N4M8P0R5T1W","mode":"txt2img","prompt":"a cat","resolution":"1k","seed":42,"aspect_ratio":null,"status":"queued","progress":0,"error":null})";
  const std::string completed_json =
      R"({"id":"01HZX3QK6Y2B9V7N4M8P0R5T1W","mode":"txt2img","prompt":"a cat","resolution":"1k","seed":42,"aspect_ratio":"16:9","status":"completed","progress":100,"image":"data:image/jpeg;base64,/9j/4AAQSkZJRg+/=","error":null,"has_image":true})";
  // The third field is written as "created_at" and may be zero or negative.
  const SavedPrompt saved{"01HZX40000000000000000000A", "山间 \"晨雾\"", 1718000000};
  const SavedPrompt unread{"01HZX40000000000000000000B", "p", 0};

  const std::vector<Case> cases = {
      {"task_added", TaskAdded{queued_task()}, R"({"type":"task_added","task":)" + queued_json + "}"},
      {"task_updated", TaskUpdated{completed_task()}, R"({"type":"task_updated","task":)" + completed_json + "}"},
      {"task_deleted", TaskDeleted{"01HZX3QK6Y2B9V7N4M8P0R5T1W"},
       R"({"type":"task_deleted","task_id":"01HZX3QK6Y2B9V7N4M8P0R5T1W"})"},
      {"task_list", TaskList{{completed_task(), queued_task()}, 61, 1},
       R"({"type":"task_list","tasks":[)" + completed_json + "," + queued_json + R"(],"total":61,"page":1})"},
      {"task_list beyond the end", TaskList{{}, 18446744073709551615u, 4294967295u},
       R"({"type":"task_list","tasks":[],"total":18446744073709551615,"page":4294967295})"},
      {"config", ConfigHint{"******6789"}, R"({"type":"config","api_key_hint":"******6789"})"},
      {"config without key", ConfigHint{""}, R"({"type":"config","api_key_hint":""})"},
      {"stats", Stats{TaskStats{1234, 7, 50, 4294967295u}},
       R"({"type":"stats","total_completed":1234,"today_completed":7,"today_limit":50,"week_completed":4294967295})"},
      {"prompt_list", PromptList{{saved, unread}},
       R"({"type":"prompt_list","prompts":[{"id":"01HZX40000000000000000000A","prompt":"山间 \"晨雾\"","created_at":1718000000},{"id":"01HZX40000000000000000000B","prompt":"p","created_at":0}]})"},
      {"empty prompt_list", PromptList{}, R"({"type":"prompt_list","prompts":[]})"},
      {"prompt_saved", PromptSaved{SavedPrompt{"id2", "x", -5}},
       R"({"type":"prompt_saved","prompt":{"id":"id2","prompt":"x","created_at":-5}})"},
      {"prompt_deleted", PromptDeleted{"id2"}, R"({"type":"prompt_deleted","prompt_id":"id2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both forms must give the same text for every kind.
    EXPECT_EQ(encode_server_message(c.message), c.expected);
    // The appending form leaves what the buffer already held in front.
    std::string buffer = "kept|";
    encode_server_message_append(buffer, c.message);
    EXPECT_EQ(buffer, "kept|" + c.expected);
  }
}

TEST(EncodeServerMessage, PromptWithChineseQuoteBackslashLineBreakAndControlCharacter) {
  Task task = queued_task();
  task.prompt = "中文 \"引号\" a\\b\nline\x01 end/";
  const std::string json = encode_server_message(TaskAdded{task});
  EXPECT_NE(json.find(R"("prompt":"中文 \"引号\" a\\b\nline\u0001 end/")"), std::string::npos) << json;

  // A standard JSON reader gets the original text back.
  const boost::json::value parsed = boost::json::parse(json);
  EXPECT_EQ(parsed.at("task").at("prompt").as_string(), task.prompt);
}

std::string reference_escape(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Converting to unsigned keeps bytes 0x80 and above from comparing as negative and being taken
    // for control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0x0F];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Exactly the required characters are escaped: 0x7f, "/", non-ASCII text and base64 symbols are
// copied as they are.
TEST(AppendJsonString, EscapesExactlyTheRequiredCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain ascii / slash", R"("plain ascii / slash")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"中文 é 😀", "\"中文 é 😀\""},
      {"data:image/jpeg;base64,/9j/+A==", R"("data:image/jpeg;base64,/9j/+A==")"},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, expected);
  }
}

// Lengths 1 to 72 put one special byte at every position of full 32-, 16- and 8-byte blocks and of
// the remaining tail. That comes to 5 specials times 10 fillers times 2628 placements. Among the
// fillers, 0x20 sits just above the control range, 0x21 next to the quote (0x22), 0x5b and 0x5d
// next to the backslash (0x5c), and the high bytes test signed comparisons.
TEST(AppendJsonString, EscapesAtEveryOffsetOfTheWordScan) {
  // The scan looks at blocks of 32, 16 and 8 bytes; an escape must be found at any offset, next to any byte.
  const std::string specials = std::string("\"\\\n\x1f\0", 5);
  const std::string neighbours = std::string("a\x20\x21\x5b\x5d\x7f\x80\xa2\xdc\xff", 10);
  for (const char special : specials) {
    for (const char neighbour : neighbours) {
      // ASSERT ends the test at the first mismatch and reports where the special byte sat.
      for (std::size_t length = 1; length <= 72; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
          std::string text(length, neighbour);
          text[at] = special;
          std::string out;
          append_json_string(out, text);
          ASSERT_EQ(out, reference_escape(text)) << "length " << length << " at " << at;
        }
      }
    }
  }
}

// A fixed seed makes the 2000 random strings, each 0 to 200 bytes long, the same on every run.
TEST(AppendJsonString, MatchesReferenceOnRandomBytes) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 200);
  // About one byte in 16 is replaced by a second, fully random draw; the rest are printable ASCII
  // from 0x20 to 0x7e.
  for (int round = 0; round < 2000; ++round) {
    std::string text(static_cast<std::size_t>(length(random)), '\0');
    // Mostly printable bytes, so that long runs without escapes occur as well.
    for (char& c : text) c = static_cast<char>(byte(random) < 16 ? byte(random) : 0x20 + byte(random) % 0x5f);
    std::string out;
    append_json_string(out, text);
    ASSERT_EQ(out, reference_escape(text));
  }
}

// A task list with two copies of a 4 MiB base64 image must carry both images whole, as a standard
// parser reads them.
TEST(EncodeServerMessage, LargeImageIsCopiedWhole) {
  Task task = completed_task();
  std::string image = "data:image/jpeg;base64,";
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (image.size() < (4u << 20)) image += alphabet;
  image += "==";
  task.image = image;
  const std::string json = encode_server_message(TaskList{{task, task}, 2, 1});
  const boost::json::value parsed = boost::json::parse(json);
  const auto& tasks = parsed.at("tasks").as_array();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].at("image").as_string(), image);
  EXPECT_EQ(tasks[1].at("image").as_string(), image);
  // Nothing but the image text differs from the same list with a short image.
  const std::string short_json = encode_server_message(TaskList{{completed_task(), completed_task()}, 2, 1});
  // The image needs no escaping, so the length grows by exactly the extra image length per task: 2
  // times (new image size minus the 39-character sample image).
  EXPECT_EQ(json.size(), short_json.size() + 2 * (image.size() - completed_task().image->size()));
}

// The parts of an announcement always join to the whole encoding; an image that needs no escaping
// is the message's own text, not a copy.
TEST(EncodeServerMessage, PartsJoinToTheWholeMessage) {
  // Each case says whether the image must come back as the middle part. That happens only for
  // task_updated with an image that needs no escaping; non-ASCII and empty images also qualify.
  struct Case {
    std::string name;
    ServerMessage message;
    bool image_in_middle;
  };
  Task plain = completed_task();
  Task large = completed_task();
  large.image = "data:image/jpeg;base64," + std::string(3 << 20, 'Q') + "==";
  large.error = "err";
  Task quoted = completed_task();
  quoted.image = "data:\"quoted\"";
  Task control = completed_task();
  control.image = std::string("data:\x01") + std::string(100, 'A');
  Task chinese = completed_task();
  chinese.image = "图片";
  Task no_image = completed_task();
  no_image.image.reset();
  Task empty = completed_task();
  empty.image = "";
  const std::vector<Case> cases = {
      {"plain image", TaskUpdated{plain}, true},
      {"large image with an error", TaskUpdated{large}, true},
      {"empty image", TaskUpdated{empty}, true},
      {"image with quotes", TaskUpdated{quoted}, false},
      {"image with a control character", TaskUpdated{control}, false},
      {"image with non-ASCII text", TaskUpdated{chinese}, true},
      {"no image", TaskUpdated{no_image}, false},
      {"task_added", TaskAdded{plain}, false},
      {"task_list", TaskList{{plain}, 1, 1}, false},
      {"task_deleted", TaskDeleted{"x"}, false},
  };
  for (const Case& c : cases) {
    EncodedParts parts;
    // The tail is preset so the test can see that encode_server_message_parts replaces what the
    // parts held before.
    parts.tail = "left over";
    encode_server_message_parts(c.message, parts);
    const std::string joined = parts.head + std::string(parts.middle) + parts.tail;
    EXPECT_EQ(joined, encode_server_message(c.message)) << c.name;
    // In the image case, middle must point into the task's own image string, with the same address
    // and length; image_in_middle is set only for TaskUpdated cases, which makes the std::get
    // below valid.
    if (c.image_in_middle) {
      const std::string& image = *std::get<TaskUpdated>(c.message).task.image;
      EXPECT_EQ(parts.middle.data(), image.data()) << c.name << ": the image was copied";
      EXPECT_EQ(parts.middle.size(), image.size()) << c.name;
    } else {
      // In every other case the whole encoding is in head, and both middle and tail are left
      // empty.
      EXPECT_TRUE(parts.middle.empty()) << c.name;
      EXPECT_TRUE(parts.tail.empty()) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The key hint

TEST(ApiKeyHint, MasksAllButTheLastFourCharacters) {
  // Counts characters as UTF-8 code points, not bytes. A key of four characters or fewer becomes
  // all '*'. A longer key gets one '*' per character before its last four, which are kept. For
  // example, "ms-密钥abcd" has 9 code points, so it gives 5 stars and "abcd", and "😀" counts as one
  // character.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "*"},
      {"ab", "**"},
      {"abc", "***"},
      {"abcd", "****"},
      {"abcde", "*bcde"},
      {"0123456789", "******6789"},
      {"密钥", "**"},
      {"中文密钥", "****"},
      {"中文密钥测试", "**密钥测试"},
      {"ms-密钥abcd", "*****abcd"},
      {"ab中文密钥", "**中文密钥"},
      {"x😀😀😀😀", "*😀😀😀😀"},
  };
  for (const auto& [key, hint] : cases) {
    EXPECT_EQ(api_key_hint_of(key), hint) << key;
  }
}

}  // namespace
}  // namespace lumaforge
