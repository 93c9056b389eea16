/*
 * Converts a TaskStatus to its stored text and back. The two functions are inverses for the five
 * statuses, and both fall back to failed.
 */
#include "core/task.hpp"

namespace lumaforge {

std::string_view status_text(TaskStatus status) {
  switch (status) {
    case TaskStatus::queued: return "queued";
    case TaskStatus::processing: return "processing";
    case TaskStatus::completed: return "completed";
    case TaskStatus::cancelled: return "cancelled";
    case TaskStatus::failed: return "failed";
  }
  // Reached only for a value outside the five enumerators, such as one cast from a stored byte.
  return "failed";
}

TaskStatus status_from_text(std::string_view text) {
  if (text == "queued") return TaskStatus::queued;
  if (text == "processing") return TaskStatus::processing;
  if (text == "completed") return TaskStatus::completed;
  if (text == "cancelled") return TaskStatus::cancelled;
  // Both "failed" and any unknown text end here.
  return TaskStatus::failed;
}

}  // namespace lumaforge
