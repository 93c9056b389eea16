#include "realtime/handlers.hpp"

#include <algorithm>
#include <type_traits>

#include "config/config_file.hpp"
#include "config/settings.hpp"
#include "realtime/protocol.hpp"
#include "realtime/task_pages.hpp"
#include "state/app_state.hpp"
#include "store/queries.hpp"
#include "util/random.hpp"
#include "util/ulid.hpp"

namespace lumaforge {
namespace {

using asio::awaitable;

constexpr std::int64_t random_seed_request = -1;

awaitable<void> handle_add_task(AppState& state, AddTask request) {
  std::int64_t seed = request.seed.value_or(random_seed_request);
  if (seed == random_seed_request) seed = random_between(0, 65535);

  Task task;
  task.id = new_ulid();
  task.prompt = std::move(request.prompt);
  task.resolution = std::move(request.resolution);
  task.aspect_ratio = std::move(request.aspect_ratio);
  task.seed = seed;
  task.status = TaskStatus::queued;
  task.progress = 0;
  auto flag = std::make_shared<CancelFlag>();

  {
    auto db_lock = co_await state.db.mutex.lock();
    insert_task(state.db.value, task);  // a failed insert is not reported; the task goes on in memory
  }
  {
    auto table_lock = co_await state.task_table.mutex.lock();
    auto order_lock = co_await state.task_order.mutex.lock();
    auto flags_lock = co_await state.cancel_flags.mutex.lock();
    state.task_table.value.insert_or_assign(task.id, task);
    state.task_order.value.push_back(task.id);
    state.cancel_flags.value.insert_or_assign(task.id, std::move(flag));
  }
  std::string id = task.id;
  publish(state, TaskAdded{std::move(task)});
  // Waits while the queue is full; this page's further requests wait with it.
  co_await state.job_queue->send(std::move(id));
}

// Sets the task's flag if it has one; the entry itself stays in the map.
awaitable<void> raise_cancel_flag(AppState& state, const std::string& id) {
  auto flags_lock = co_await state.cancel_flags.mutex.lock();
  auto found = state.cancel_flags.value.find(id);
  if (found != state.cancel_flags.value.end()) co_await found->second->set();
}

awaitable<void> handle_cancel_task(AppState& state, CancelTask request) {
  co_await raise_cancel_flag(state, request.task_id);
  std::optional<Task> copy;
  {
    auto table_lock = co_await state.task_table.mutex.lock();
    auto found = state.task_table.value.find(request.task_id);
    if (found == state.task_table.value.end()) co_return;
    Task& task = found->second;
    if (task.status != TaskStatus::queued && task.status != TaskStatus::processing) co_return;
    task.status = TaskStatus::cancelled;
    auto db_lock = co_await state.db.mutex.lock();
    update_task(state.db.value, task);
    copy = task;
  }
  publish(state, TaskUpdated{std::move(*copy)});
}

awaitable<void> handle_delete_task(AppState& state, DeleteTask request) {
  co_await raise_cancel_flag(state, request.task_id);
  {
    auto table_lock = co_await state.task_table.mutex.lock();
    auto order_lock = co_await state.task_order.mutex.lock();
    if (state.task_table.value.erase(request.task_id) == 0) co_return;
    std::erase(state.task_order.value, request.task_id);
    auto db_lock = co_await state.db.mutex.lock();
    delete_task_row(state.db.value, request.task_id);
    state.images.erase(request.task_id);
  }
  publish(state, TaskDeleted{std::move(request.task_id)});
}

awaitable<void> handle_get_task_list(AppState& state, GetTaskList request) {
  std::uint32_t page = request.page.value_or(1);
  if (page == 0) page = 1;
  std::string text;
  co_await encode_task_page(state, page, page_size, text);
  // Encoded once here, images straight from the database; every page's forwarder sends this text.
  publish_encoded(state, TaskList{{}, 0, page}, std::move(text));
}

awaitable<void> handle_save_prompt(AppState& state, SavePrompt request) {
  SavedPrompt saved;
  saved.id = new_ulid();
  auto db_lock = co_await state.db.mutex.lock();
  insert_saved_prompt(state.db.value, saved.id, request.prompt);
  saved.created_at = saved_prompt_created_at(state.db.value, saved.id);
  saved.prompt = std::move(request.prompt);
  // Announced while db is held, so every page sees prompt changes in database order.
  publish(state, PromptSaved{std::move(saved)});
}

awaitable<void> handle_delete_prompt(AppState& state, DeletePrompt request) {
  auto db_lock = co_await state.db.mutex.lock();
  delete_saved_prompt(state.db.value, request.prompt_id);
  publish(state, PromptDeleted{std::move(request.prompt_id)});
}

awaitable<void> handle_get_prompts(AppState& state, GetPrompts) {
  auto db_lock = co_await state.db.mutex.lock();
  publish(state, PromptList{list_saved_prompts(state.db.value)});
}

// A key with a control character (a line break above all) could never be sent in a header, and written
// into 配置.env it would add lines of its own (a PORT line, say); such a key is refused like an empty one.
bool usable_key(std::string_view key) {
  if (key.empty()) return false;
  return std::none_of(key.begin(), key.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

awaitable<void> handle_update_config(AppState& state, UpdateConfig request) {
  std::string hint;
  {
    auto key_lock = co_await state.api_key.mutex.lock();
    if (request.api_key && usable_key(*request.api_key)) state.api_key.value = std::move(*request.api_key);
    hint = api_key_hint_of(state.api_key.value);
  }
  publish(state, ConfigHint{std::move(hint)});
  auto key_lock = co_await state.api_key.mutex.lock();
  // A failed write is ignored: the new key stays in use until the service stops.
  write_config_file(config_file_name, render_config_file(state.api_key.value, state.port));
}

}  // namespace

awaitable<void> handle_client_message(AppState& state, ClientMessage message) {
  co_await std::visit(
      [&state](auto&& request) -> awaitable<void> {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, AddTask>) return handle_add_task(state, std::move(request));
        else if constexpr (std::is_same_v<T, CancelTask>) return handle_cancel_task(state, std::move(request));
        else if constexpr (std::is_same_v<T, DeleteTask>) return handle_delete_task(state, std::move(request));
        else if constexpr (std::is_same_v<T, GetTaskList>) return handle_get_task_list(state, std::move(request));
        else if constexpr (std::is_same_v<T, SavePrompt>) return handle_save_prompt(state, std::move(request));
        else if constexpr (std::is_same_v<T, DeletePrompt>) return handle_delete_prompt(state, std::move(request));
        else if constexpr (std::is_same_v<T, GetPrompts>) return handle_get_prompts(state, request);
        else return handle_update_config(state, std::move(request));
      },
      message);
}

}  // namespace lumaforge
