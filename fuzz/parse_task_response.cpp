// Fuzzes parse_task_response against Boost.JSON's document parser and an independent count of the
// top-level members: an answer is read exactly when the body is an object with one string
// "task_status" and at most one "output_images" that is an array of strings, and then it holds
// those values.
#include <boost/json.hpp>

#include "engine/modelscope_parse.hpp"
#include "fuzz_support.hpp"

using namespace lumaforge;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  const std::optional<TaskPoll> parsed = parse_task_response(body);

  boost::json::error_code ec;
  const boost::json::value document = boost::json::parse(body, ec);
  const auto counts = fuzz::top_level_key_counts(body, {});
  check(!ec == counts.has_value(), "the document parser and the key counter disagree about validity");
  std::optional<TaskPoll> expected;
  if (!ec && document.is_object()) {
    const auto count = [&](const char* name) {
      const auto found = counts->find(name);
      return found == counts->end() ? 0 : found->second;
    };
    const boost::json::object& object = document.get_object();
    bool ok = count("task_status") == 1 && object.at("task_status").is_string() && count("output_images") <= 1;
    TaskPoll poll;
    if (ok) poll.task_status = object.at("task_status").get_string();
    if (ok && count("output_images") == 1) {
      const boost::json::value& images = object.at("output_images");
      ok = images.is_array();
      if (ok) {
        for (const boost::json::value& image : images.get_array()) {
          if (!image.is_string()) {
            ok = false;
            break;
          }
          poll.output_images.emplace_back(image.get_string());
        }
      }
    }
    if (ok) expected = std::move(poll);
  }
  check(parsed == expected, "the answer read differs from the body");
  return 0;
}
