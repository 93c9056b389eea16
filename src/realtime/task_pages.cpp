#include "realtime/task_pages.hpp"

#include <mutex>

#include "realtime/protocol.hpp"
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

boost::asio::awaitable<void> encode_task_page(AppState& state, std::uint32_t page, std::uint32_t size,
                                              std::string& out) {
  auto table_lock = co_await state.task_table.mutex.lock();
  auto order_lock = co_await state.task_order.mutex.lock();
  TaskPage listed = select_task_page(state.task_order.value, state.task_table.value, page, size);
  bool any_image = false;
  for (const Task& task : listed.tasks) any_image = any_image || task.has_image;
  AsyncLock db_lock;
  if (any_image) db_lock = co_await state.db.mutex.lock();
  // Each image is copied into one reused buffer while its row is current, and from there into `out`.
  std::string image;
  encode_task_list_append(out, listed.tasks, listed.total, page, [&](const Task& task) -> std::optional<std::string_view> {
    bool found = with_task_image(state.db.value, task.id, [&](std::string_view text) { image.assign(text); });
    if (!found) return std::nullopt;
    return std::string_view(image);
  });
}

namespace {
std::mutex frame_buffer_mutex;
std::string spare_frame_buffer;
constexpr std::size_t max_kept_frame_buffer = 256u * 1024 * 1024;
}  // namespace

std::string take_frame_buffer() {
  std::lock_guard guard(frame_buffer_mutex);
  std::string buffer = std::move(spare_frame_buffer);
  spare_frame_buffer = std::string();
  buffer.clear();
  return buffer;
}

void return_frame_buffer(std::string buffer) {
  if (buffer.capacity() > max_kept_frame_buffer) return;
  std::lock_guard guard(frame_buffer_mutex);
  if (buffer.capacity() > spare_frame_buffer.capacity()) spare_frame_buffer = std::move(buffer);
}

}  // namespace lumaforge
