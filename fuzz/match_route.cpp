// Fuzzes match_route with the input split at the first NUL into method and target. Each answer is
// checked against the path, and the image route's parameter against a plain percent-decoding.
#include "fuzz_support.hpp"
#include "shell/router.hpp"
#include "util/text.hpp"

using namespace lumaforge;
using fuzz::check;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Maps one hex digit of either case to its value from 0 to 15, and any other byte to -1 so that
  // the caller can refuse the escape.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a percent-encoded segment, nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Two bytes must follow the "%": for "ab%4" (size 4) with i at 2, i + 2 is 4, which is not
    // below the size, so the segment is refused rather than read past its end.
    if (i + 2 >= segment.size()) return std::nullopt;
    const int high = hex_value(segment[i + 1]);
    const int low = hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%4A" this pushes 4 * 16 + 10 = 74.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t nul = input.find('\0');
  // Input without a NUL has no split point between method and target, so it is not tested.
  if (nul == std::string_view::npos) return 0;
  const std::string_view method = input.substr(0, nul);
  const std::string_view target = input.substr(nul + 1);
  const RouteMatch match = match_route(method, target);

  // The query is cut off before paths are compared; when there is no "?", find gives npos and the
  // whole target is kept.
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view prefix = "/api/task_image/";
  const std::string_view segment = path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view();
  // Exactly one non-empty segment must follow the prefix: "/api/task_image/a" counts, but
  // "/api/task_image/" and "/api/task_image/a/b" do not.
  const bool image_path = path.starts_with(prefix) && !segment.empty() && segment.find('/') == std::string_view::npos;
  const bool known_path = path == "/" || path == "/ws" || image_path;
  const bool allowed = method == "GET" || method == "HEAD";

  switch (match.kind) {
    case RouteMatch::Kind::not_found:
      check(!known_path, "a route's path was not found");
      break;
    case RouteMatch::Kind::method_not_allowed:
      check(known_path && !allowed, "a method was refused on an unknown path or allowed method");
      break;
    case RouteMatch::Kind::found:
    case RouteMatch::Kind::bad_parameter:
      check(known_path && allowed, "a match for an unknown path or refused method");
      break;
  }
  // Only found and bad_parameter results carry a route worth checking further.
  if (match.kind == RouteMatch::Kind::not_found || match.kind == RouteMatch::Kind::method_not_allowed) return 0;

  // Reaching here means the path is known, so the path alone decides which route is expected.
  const Route expected = path == "/" ? Route::index : path == "/ws" ? Route::websocket : Route::task_image;
  check(match.route == expected, "the wrong route");
  if (expected != Route::task_image) {
    check(match.kind == RouteMatch::Kind::found, "a bad parameter on a route without one");
    return 0;
  }
  const auto decoded = percent_decode(segment);
  if (match.kind == RouteMatch::Kind::found) {
    check(decoded && *decoded == match.parameter, "the parameter is not the decoded segment");
    check(is_valid_utf8(match.parameter), "a parameter that is not UTF-8");
  } else {
    // A refusal is accepted only when the plain decoding also fails or yields bytes that are not
    // UTF-8.
    check(!decoded || !is_valid_utf8(*decoded), "a good segment was refused");
    check(match.error.starts_with("Invalid URL: "), "a bad parameter without its message");
  }
  return 0;
}
