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

namespace {

// Encodes `listed` as one "task_list" message into `out`. The image texts are read one at a time,
// each under its own short hold of db and outside the task locks: copying a page of large images
// takes tens of milliseconds, and holding the locks for all of it would stall every other page's
// requests and the workers' progress meanwhile. Images never change once written; a task deleted
// meanwhile is listed without its image text. Returns whether every flagged image was found.
boost::asio::awaitable<bool> encode_listed(AppState& state, const TaskPage& listed, std::uint32_t page,
                                           std::string& out) {
  bool complete = true;
  encode_task_list_begin(out);
  for (std::size_t i = 0; i < listed.tasks.size(); ++i) {
    const Task& task = listed.tasks[i];
    if (i != 0) out.push_back(',');
    bool found = false;
    if (task.has_image) {
      auto db_lock = co_await state.db.mutex.lock();
      // The stored text goes straight from the database row into the frame.
      found = with_task_image(state.db.value, task.id, [&](std::string_view image) {
        if (out.capacity() - out.size() < image.size() + 1024) {
          // Grow once for the images still to come, assuming they are about this size, instead of
          // doubling (and copying) the buffer several times on the way.
          std::size_t left = (listed.tasks.size() - i) * (image.size() + 1024);
          out.reserve(out.size() + left + left / 16);
        }
        encode_task_with_image_append(out, task, image);
      });
      if (!found) complete = false;
    }
    if (!found) encode_task_with_image_append(out, task, std::nullopt);
  }
  encode_task_list_end(out, listed.total, page);
  co_return complete;
}

boost::asio::awaitable<TaskPage> select_page(AppState& state, std::uint32_t page, std::uint32_t size) {
  auto table_lock = co_await state.task_table.mutex.lock();
  auto order_lock = co_await state.task_order.mutex.lock();
  co_return select_task_page(state.task_order.value, state.task_table.value, page, size);
}

}  // namespace

boost::asio::awaitable<void> encode_task_page(AppState& state, std::uint32_t page, std::uint32_t size,
                                              std::string& out) {
  TaskPage listed = co_await select_page(state, page, size);
  co_await encode_listed(state, listed, page, out);
}

boost::asio::awaitable<std::shared_ptr<const EncodedTaskPage>> starting_task_list(AppState& state) {
  TaskPage listed = co_await select_page(state, 1, page_size);
  std::shared_ptr<const EncodedTaskPage> kept;
  {
    std::lock_guard guard(state.starting_list_mutex);
    if (state.starting_list && state.starting_list->total == listed.total &&
        state.starting_list->tasks == listed.tasks) {
      kept = state.starting_list;
    } else {
      // Let go of the outdated frame first: when no connection is still sending it, its buffer
      // becomes the spare that the new frame is written into.
      state.starting_list.reset();
    }
  }
  if (kept) co_return kept;

  std::string text = take_frame_buffer();
  bool complete = co_await encode_listed(state, listed, 1, text);
  std::shared_ptr<const EncodedTaskPage> made(
      new EncodedTaskPage{std::move(listed.tasks), listed.total, std::move(text)}, [](EncodedTaskPage* gone) {
        return_frame_buffer(std::move(gone->text));
        delete gone;
      });
  // A frame that lacks an image (its task was deleted while the frame was made) is sent once and
  // not kept.
  if (complete) {
    std::lock_guard guard(state.starting_list_mutex);
    state.starting_list = made;
  }
  co_return made;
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
