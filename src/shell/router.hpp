// Matching of request targets to the three routes. Pure.
#pragma once

#include <string>
#include <string_view>

namespace lumaforge {

enum class Route { index, task_image, websocket };

struct RouteMatch {
  enum class Kind { found, not_found, method_not_allowed, bad_parameter };
  Kind kind = Kind::not_found;
  Route route = Route::index;
  std::string parameter;  // the percent-decoded {id} of the image route
  std::string error;      // for bad_parameter: the "Invalid URL: ..." text
};

// Matches a path exactly (the query string is ignored): "/", "/api/task_image/{id}" with one non-empty
// segment, "/ws". GET and HEAD are the only methods of each route. An {id} that does not
// percent-decode to valid UTF-8 is a bad parameter.
RouteMatch match_route(std::string_view method, std::string_view target);

}  // namespace lumaforge
