/*
 * Maps a request target to one of the three routes. The path is checked before the method, so an
 * unknown path is not_found whatever its method. For the image route, the id segment is
 * percent-decoded and must then be valid UTF-8.
 */
#include "shell/router.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/pct_string_view.hpp>

#include "util/text.hpp"

namespace lumaforge {

namespace {

constexpr std::string_view image_prefix = "/api/task_image/";

RouteMatch with_method(std::string_view method, Route route) {
  RouteMatch match;
  match.route = route;
  match.kind = (method == "GET" || method == "HEAD") ? RouteMatch::Kind::found : RouteMatch::Kind::method_not_allowed;
  return match;
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") return with_method(method, Route::index);
  if (path == "/ws") return with_method(method, Route::websocket);
  if (path.starts_with(image_prefix)) {
    std::string_view segment = path.substr(image_prefix.size());
    // An empty id, or one followed by another slash, is not_found rather than a bad parameter.
    if (segment.empty() || segment.find('/') != std::string_view::npos) return {};
    RouteMatch match = with_method(method, Route::task_image);
    // The method check comes before decoding, so a POST with a malformed id gets
    // method_not_allowed.
    if (match.kind != RouteMatch::Kind::found) return match;
    // Fails on malformed escapes such as "%G1" or a trailing "%".
    auto encoded = boost::urls::make_pct_string_view(segment);
    if (!encoded) {
      match.kind = RouteMatch::Kind::bad_parameter;
      match.error = "Invalid URL: malformed percent-encoding in path segment";
      return match;
    }
    std::string decoded;
    decoded.reserve(encoded->decoded_size());
    for (char c : encoded->decode()) decoded.push_back(c);
    if (!is_valid_utf8(decoded)) {
      match.kind = RouteMatch::Kind::bad_parameter;
      // The message quotes the raw, undecoded segment.
      match.error = "Invalid URL: Cannot parse `" + std::string(segment) + "` to a `String`: invalid utf-8";
      return match;
    }
    match.parameter = std::move(decoded);
    return match;
  }
  return {};
}

}  // namespace lumaforge
