#include "engine/worker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/https_client.hpp"
#include "engine/request_size.hpp"
#include "store/queries.hpp"
#include "util/random.hpp"

namespace lumaforge {
namespace {

using asio::awaitable;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

constexpr std::uint8_t start_progress = 10;
constexpr std::uint8_t ticker_start = 20;
constexpr std::uint8_t ticker_ceiling = 90;
constexpr std::uint8_t done_progress = 100;

// Shared by a job and its ticker, both on the job's strand: the job sets `stopped` and cancels the
// sleep; the ticker checks `stopped` after every suspension and leaves without touching anything more.
struct TickerControl {
  explicit TickerControl(asio::any_io_executor executor) : timer(std::move(executor)) {}
  bool stopped = false;
  asio::steady_timer timer;
};

awaitable<void> progress_ticker(std::string id, std::shared_ptr<CancelFlag> flag, std::shared_ptr<AppState> state,
                                std::shared_ptr<TickerControl> control, std::chrono::milliseconds period) {
  int counter = ticker_start;
  for (;;) {
    control->timer.expires_after(period);
    co_await control->timer.async_wait(no_throw);
    if (control->stopped) co_return;
    if (co_await flag->is_set()) co_return;
    if (control->stopped) co_return;
    counter = std::min<int>(counter + 5 + static_cast<int>(random_between(0, 9)), ticker_ceiling);

    auto table_lock = co_await state->task_table.mutex.lock();
    if (control->stopped) co_return;
    auto found = state->task_table.value.find(id);
    if (found == state->task_table.value.end() || found->second.status != TaskStatus::processing) co_return;
    Task& task = found->second;
    task.progress = static_cast<std::uint8_t>(counter);
    auto db_lock = co_await state->db.mutex.lock();
    // Stopped while waiting for db: the new progress stays in memory and the job's final update
    // writes and announces it with the outcome.
    if (control->stopped) co_return;
    update_task(state->db.value, task);
    publish(*state, TaskUpdated{task});
  }
}

}  // namespace

awaitable<void> dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<JobQueue> queue,
                           std::shared_ptr<const EngineSettings> settings) {
  auto permits = std::make_shared<AsyncSemaphore>(generation_permit_count);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::string id = co_await queue->receive();
    // Jobs wait at the permits, in the order they ask; the dispatcher goes straight back for more.
    auto strand = asio::make_strand(executor);
    asio::co_spawn(strand, run_generation(std::move(id), permits, state, settings), [](std::exception_ptr) {});
  }
}

awaitable<void> run_generation(std::string id, std::shared_ptr<AsyncSemaphore> permits,
                               std::shared_ptr<AppState> state, std::shared_ptr<const EngineSettings> settings) {
  SemaphorePermit permit = co_await permits->acquire();

  // Start check and move to processing in one hold of task_table: a cancel or delete that came
  // while the job waited always wins.
  std::string prompt;
  std::string resolution;
  std::optional<std::string> aspect_ratio;
  std::int64_t seed = 0;
  {
    auto table_lock = co_await state->task_table.mutex.lock();
    auto found = state->task_table.value.find(id);
    if (found == state->task_table.value.end() || found->second.status != TaskStatus::queued) co_return;
    Task& task = found->second;
    prompt = task.prompt;
    resolution = task.resolution;
    aspect_ratio = task.aspect_ratio;
    seed = task.seed;
    task.status = TaskStatus::processing;
    task.progress = start_progress;
    auto db_lock = co_await state->db.mutex.lock();
    update_task(state->db.value, task);
    publish(*state, TaskUpdated{task});
  }

  std::shared_ptr<CancelFlag> flag;
  {
    auto flags_lock = co_await state->cancel_flags.mutex.lock();
    auto& entry = state->cancel_flags.value[id];
    if (!entry) entry = std::make_shared<CancelFlag>();
    flag = entry;
  }

  auto executor = co_await asio::this_coro::executor;
  auto ticker = std::make_shared<TickerControl>(executor);
  asio::co_spawn(executor, progress_ticker(id, flag, state, ticker, settings->timings.tick_period),
                 [](std::exception_ptr) {});

  std::string size = request_size(resolution, aspect_ratio);
  std::string key;
  {
    auto key_lock = co_await state->api_key.mutex.lock();
    key = state->api_key.value;
  }

  GenerationResult result =
      co_await generate_image(*state->client, flag, std::move(key), std::move(prompt), std::move(size), seed, *settings);

  ticker->stopped = true;
  ticker->timer.cancel();

  {
    auto table_lock = co_await state->task_table.mutex.lock();
    auto found = state->task_table.value.find(id);
    if (found != state->task_table.value.end() && found->second.status == TaskStatus::processing) {
      Task& task = found->second;
      // The table keeps only the flag; the image text goes to the row and to this one message.
      Task announced;
      if (result.ok) {
        task.status = TaskStatus::completed;
        task.progress = done_progress;
        task.has_image = true;
        announced = task;
        announced.image = std::move(result.text);
      } else {
        task.status = TaskStatus::failed;
        task.error = std::move(result.text);
        announced = task;
      }
      auto db_lock = co_await state->db.mutex.lock();
      update_task(state->db.value, announced);
      publish(*state, TaskUpdated{std::move(announced)});
      publish(*state, Stats{count_stats(state->db.value)});
    }
  }

  {
    auto flags_lock = co_await state->cancel_flags.mutex.lock();
    state->cancel_flags.value.erase(id);
  }
}

}  // namespace lumaforge
