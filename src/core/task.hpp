// Plain data shared by every layer: the task record, its status, saved prompts and statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumaforge {

enum class TaskStatus : std::uint8_t { queued = 0, processing = 1, completed = 2, cancelled = 3, failed = 4 };

// The stored and wire text of a status.
std::string_view status_text(TaskStatus status);

// Reads a stored status text: the four known texts match exactly, anything else is failed.
TaskStatus status_from_text(std::string_view text);

// One generation task. In the shared task table `image` is never set (the database holds the one
// copy of the image text); `has_image` says whether there is one. Copies put into messages may
// carry the image text.
struct Task {
  std::string id;
  std::string prompt;
  std::string resolution;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> image;
  std::optional<std::string> error;
  std::int64_t seed = -1;
  bool has_image = false;
  TaskStatus status = TaskStatus::queued;
  std::uint8_t progress = 0;

  bool operator==(const Task&) const = default;
};

struct SavedPrompt {
  std::string id;
  std::string prompt;
  std::int64_t created_at = 0;

  bool operator==(const SavedPrompt&) const = default;
};

struct TaskStats {
  std::uint32_t total_completed = 0;
  std::uint32_t today_completed = 0;
  std::uint32_t today_limit = 50;
  std::uint32_t week_completed = 0;

  bool operator==(const TaskStats&) const = default;
};

}  // namespace lumaforge
