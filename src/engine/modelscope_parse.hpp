// Pure readers of the ModelScope answers: the submit answer, the task (poll) answer, and the
// decoding of an error body into text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaforge {

struct SubmitParse {
  std::optional<std::string> task_id;  // set when the body is readable
  std::string error;                   // description when it is not
};

// Reads a submit answer: a JSON object whose member "task_id" is a string. A body that is not
// JSON, not an object, or whose task_id is missing, duplicated or not a string gives no task_id and
// a description in `error`. Other members are ignored.
SubmitParse parse_submit_response(std::string_view body);

struct TaskPoll {
  std::string task_status;
  std::vector<std::string> output_images;

  bool operator==(const TaskPoll&) const = default;
};

// Reads a task answer: a JSON object with a string "task_status" and an optional
// "output_images" array of strings (absent reads as empty). Returns nothing when the body is not
// such an object: invalid JSON, task_status missing or not a string, output_images present but not
// an array of strings (null included), or either member duplicated.
std::optional<TaskPoll> parse_task_response(std::string_view body);

// Returns `body` as UTF-8 text, decoded by the charset parameter of `content_type`: UTF-8 when
// none is named, the Latin-1 family (iso-8859-1, latin1, us-ascii, windows-1252 and their
// aliases) read as windows-1252 like browsers do, and UTF-8 for any other charset. Invalid UTF-8
// becomes U+FFFD, one per maximal invalid subsequence.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace lumaforge
