// The size text of a generation request, from a task's resolution and aspect ratio.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumaforge {

// Returns "<width>x<height>": the long side is 1024, 1536 or 2048 for "1k", "2k" or "4k" (1024 for
// any other text); a known aspect ratio shortens the other side, anything else (or none) is square.
std::string request_size(std::string_view resolution, const std::optional<std::string>& aspect_ratio);

}  // namespace lumaforge
