// Paging of the task history, newest first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/task.hpp"

namespace lumaforge {

struct AppState;

inline constexpr std::uint32_t page_size = 60;

struct TaskPage {
  std::vector<Task> tasks;
  std::uint64_t total = 0;
};

// Walks `order` from newest to oldest, skipping ids without a task, passes over (page - 1) * size
// tasks and copies the next `size`. The total is the number of ids in `order`. Pure.
TaskPage select_task_page(const std::vector<std::string>& order, const std::unordered_map<std::string, Task>& table,
                          std::uint32_t page, std::uint32_t size);

// The page of the shared history, under task_table then task_order. The copies carry their image
// text, read from the database under db while both locks are still held.
boost::asio::awaitable<TaskPage> list_task_page(AppState& state, std::uint32_t page, std::uint32_t size);

}  // namespace lumaforge
