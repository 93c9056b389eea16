// Paging of the task history, newest first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/task.hpp"
#include "state/app_state.hpp"

namespace lumaforge {

inline constexpr std::uint32_t page_size = 60;

struct TaskPage {
  std::vector<Task> tasks;
  std::uint64_t total = 0;
};

// Walks `order` from newest to oldest, skipping ids without a task, passes over (page - 1) * size
// tasks and copies the next `size`. The total is the number of ids in `order`. Pure.
TaskPage select_task_page(const std::vector<std::string>& order, const std::unordered_map<std::string, Task>& table,
                          std::uint32_t page, std::uint32_t size);

// Encodes the page as one "task_list" message (with `page` as its page number) into `out`, under
// task_table, task_order and, for the image texts, db. Image texts are copied from the database
// straight into `out`, with no copy of their own.
boost::asio::awaitable<void> encode_task_page(AppState& state, std::uint32_t page, std::uint32_t size,
                                              std::string& out);

// The starting "task_list" of a new connection (page 1). While page 1 is unchanged, every new
// connection gets the same frame, encoded once; otherwise it is encoded again (and kept).
boost::asio::awaitable<std::shared_ptr<const EncodedTaskPage>> starting_task_list(AppState& state);

// A reusable buffer for very large messages. Fresh memory is slow to touch here (every new page
// faults), so the buffer of the last large starting list is kept, at most one, for the next one.
std::string take_frame_buffer();
void return_frame_buffer(std::string buffer);

}  // namespace lumaforge
