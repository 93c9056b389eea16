#include "realtime/task_pages.hpp"

#include "state/app_state.hpp"
#include "store/queries.hpp"

namespace lumaforge {

TaskPage select_task_page(const std::vector<std::string>& order, const std::unordered_map<std::string, Task>& table,
                          std::uint32_t page, std::uint32_t size) {
  TaskPage result;
  result.total = order.size();
  const std::uint64_t skip = (static_cast<std::uint64_t>(page < 1 ? 1 : page) - 1) * size;
  std::uint64_t found = 0;
  for (auto it = order.rbegin(); it != order.rend() && result.tasks.size() < size; ++it) {
    auto task = table.find(*it);
    if (task == table.end()) continue;
    if (found++ < skip) continue;
    result.tasks.push_back(task->second);
  }
  return result;
}

boost::asio::awaitable<TaskPage> list_task_page(AppState& state, std::uint32_t page, std::uint32_t size) {
  auto table_lock = co_await state.task_table.mutex.lock();
  auto order_lock = co_await state.task_order.mutex.lock();
  TaskPage result = select_task_page(state.task_order.value, state.task_table.value, page, size);
  bool any_image = false;
  for (const Task& task : result.tasks) any_image = any_image || task.has_image;
  if (any_image) {
    auto db_lock = co_await state.db.mutex.lock();
    for (Task& task : result.tasks) {
      if (!task.has_image) continue;
      std::string image;
      if (task_image_into(state.db.value, task.id, image)) task.image = std::move(image);
    }
  }
  co_return result;
}

}  // namespace lumaforge
