// Fuzzes parse_submit_response against Boost.JSON's document parser and an independent count of
// the top-level members: a task id comes back exactly when the body is an object with one string
// member "task_id", and then it is that string.
#include <boost/json.hpp>

#include "engine/modelscope_parse.hpp"
#include "fuzz_support.hpp"

using namespace lumaforge;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  const SubmitParse parsed = parse_submit_response(body);
  check(parsed.task_id.has_value() == parsed.error.empty(), "a task id and an error, or neither");

  boost::json::error_code ec;
  const boost::json::value document = boost::json::parse(body, ec);
  const auto counts = fuzz::top_level_key_counts(body, {});
  check(!ec == counts.has_value(), "the document parser and the key counter disagree about validity");
  bool readable = !ec && document.is_object();
  if (readable) {
    const auto found = counts->find("task_id");
    readable = found != counts->end() && found->second == 1 && document.at("task_id").is_string();
  }
  check(parsed.task_id.has_value() == readable, "task id read from a body that does not hold one, or missed");
  if (readable) check(document.at("task_id").get_string() == *parsed.task_id, "the task id differs from the body");
  return 0;
}
