// The real binary under load: hundreds of pages at once, and a thousand tasks added from several
// pages while others watch. Every page must get its messages, every acknowledged task must be
// stored and listed, and the memory must come back down once the work is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "support/clients.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_fixture.hpp"

namespace lumaforge::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// Samples the resident memory of a process every 50 ms while it lives, keeping the highest value.
class PeakMemory {
 public:
  explicit PeakMemory(ChildProcess& process) : process_(process), thread_([this] { run(); }) {}
  ~PeakMemory() { stop(); }
  long stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void run() {
    while (running_) {
      peak_ = std::max(peak_.load(), process_.resident_kib());
      std::this_thread::sleep_for(50ms);
    }
  }
  ChildProcess& process_;
  std::atomic<bool> running_ = true;
  std::atomic<long> peak_ = 0;
  std::thread thread_;
};

TEST(Load, TwoHundredPagesAtOnceAllGetTheirStartAndEveryAnnouncement) {
  TempDir dir;
  Service service(dir.path());
  const long before = service.process().resident_kib();
  constexpr int pages_count = 200;
  constexpr int threads = 4;
  std::vector<std::unique_ptr<WsClient>> pages(pages_count);
  std::atomic<int> started = 0;
  {
    // Four threads open the pages at the same time, each reading its pages' starting messages.
    std::vector<std::thread> openers;
    for (int t = 0; t < threads; ++t) {
      openers.emplace_back([&, t] {
        for (int i = t; i < pages_count; i += threads) {
          pages[i] = std::make_unique<WsClient>(service.port());
          std::vector<json::object> start;
          for (int m = 0; m < 3; ++m) {
            auto message = pages[i]->next(20s);
            if (!message) break;
            start.push_back(std::move(*message));
          }
          if (start.size() == 3 && start[0].at("type") == "task_list" && start[1].at("type") == "config" &&
              start[2].at("type") == "stats")
            ++started;
        }
      });
    }
    for (auto& t : openers) t.join();
  }
  EXPECT_EQ(started, pages_count);
  const long connected = service.process().resident_kib();

  // One request from the last page reaches all 200, in order, including the first one opened.
  for (int round = 0; round < 3; ++round) {
    pages.back()->send_text(R"({"type":"save_prompt","prompt":"to everyone )" + std::to_string(round) + "\"}");
  }
  int complete = 0;
  for (auto& page : pages) {
    std::vector<std::string> prompts;
    for (int round = 0; round < 3; ++round) {
      auto saved = page->next_of_type("prompt_saved", 20s);
      if (!saved) break;
      prompts.emplace_back(saved->at("prompt").at("prompt").as_string());
    }
    complete += prompts == std::vector<std::string>{"to everyone 0", "to everyone 1", "to everyone 2"};
  }
  EXPECT_EQ(complete, pages_count);
  std::printf("[ 200 pages ] resident %ld KiB before, %ld KiB with 200 pages open\n", before, connected);
  EXPECT_TRUE(service.process().running());
}

TEST(Load, AThousandTasksFromSeveralPagesAreAllStoredListedAndAnnounced) {
  TempDir dir;
  FakeModelScope fake;
  Service service(dir.path(), {}, {{"MODELSCOPE_BASE_URL", fake.base_url()}});
  constexpr int senders = 5;
  constexpr int per_sender = 200;
  constexpr int total = senders * per_sender;

  WsClient watcher(service.port());
  watcher.starting_messages();
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int s = 0; s < senders; ++s) {
    pages.push_back(std::make_unique<WsClient>(service.port()));
    pages.back()->starting_messages();
  }
  const long before = service.process().resident_kib();
  PeakMemory peak(service.process());

  // Each sender adds its tasks one after the other, taking its own "task_added" as the
  // acknowledgement; only two of the never-ending tasks run, the others wait queued.
  std::mutex mutex;
  std::set<std::string> acknowledged;
  std::atomic<int> lost = 0;
  std::vector<std::thread> threads;
  const auto started = Clock::now();
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      WsClient& page = *pages[s];
      for (int n = 0; n < per_sender; ++n) {
        const std::string prompt = "[never] load " + std::to_string(s) + "-" + std::to_string(n);
        page.send_text(json::serialize(json::object{{"type", "add_task"}, {"prompt", prompt}, {"resolution", "1k"}}));
        std::optional<std::string> id;
        while (!id) {
          auto added = page.next_of_type("task_added", 20s);
          if (!added) break;
          if (added->at("task").at("prompt").as_string() == prompt) id = std::string(added->at("task").at("id").as_string());
        }
        if (!id) {
          ++lost;
          return;
        }
        std::lock_guard guard(mutex);
        acknowledged.insert(*id);
      }
    });
  }
  // The watcher sends nothing and receives every announcement meanwhile.
  std::set<std::string> watched;
  while (static_cast<int>(watched.size()) < total) {
    auto added = watcher.next_of_type("task_added", 20s);
    if (!added) break;
    watched.insert(std::string(added->at("task").at("id").as_string()));
  }
  for (auto& t : threads) t.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  EXPECT_EQ(lost, 0);
  ASSERT_EQ(acknowledged.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(watched, acknowledged);

  // Every acknowledged task is stored, as queued or (two of them) processing, and listed.
  std::set<std::string> stored;
  int processing = 0;
  for (const auto& row : query_rows(dir.path() / "tasks.db", "SELECT id, status FROM tasks")) {
    stored.insert(row[0]);
    processing += row[1] == "processing";
    EXPECT_TRUE(row[1] == "queued" || row[1] == "processing") << row[0] << " " << row[1];
  }
  EXPECT_EQ(stored, acknowledged);
  EXPECT_EQ(processing, 2);
  pages.clear();
  std::set<std::string> listed;
  for (int page = 1; page <= (total + 59) / 60; ++page) {
    watcher.send_text(R"({"type":"get_task_list","page":)" + std::to_string(page) + "}");
    auto list = watcher.next_of_type("task_list");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->at("total").as_int64(), total);
    for (const auto& task : list->at("tasks").as_array()) listed.insert(std::string(task.at("id").as_string()));
  }
  EXPECT_EQ(listed, acknowledged);
  const long loaded = service.process().resident_kib();

  // Cancelled, every waiting job ends as soon as it gets a slot; then the memory comes back down.
  for (const std::string& id : acknowledged) {
    watcher.send_text(json::serialize(json::object{{"type", "cancel_task"}, {"task_id", id}}));
    for (;;) {
      auto updated = watcher.next_of_type("task_updated");
      ASSERT_TRUE(updated.has_value()) << "no cancellation of " << id;
      if (updated->at("task").at("id") == id.c_str() && updated->at("task").at("status") == "cancelled") break;
    }
  }
  // The two running jobs notice their flag at the start of their next poll cycle, then every
  // waiting job takes a slot, finds its task cancelled and ends.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(query_rows(dir.path() / "tasks.db", "SELECT count(*) FROM tasks WHERE status = 'cancelled'"),
            (std::vector<std::vector<std::string>>{{std::to_string(total)}}));
  const long after = service.process().resident_kib();
  const long highest = peak.stop();
  std::printf("[ 1000 tasks ] added in %lld ms; resident %ld KiB before, %ld KiB peak, %ld KiB loaded, %ld KiB after\n",
              static_cast<long long>(took.count()), before, highest, loaded, after);
  // What stays is the task table (1,000 small tasks), the flags of the cancelled queued tasks and
  // SQLite's page cache.
  if (memory_is_measured) {
    EXPECT_LT(after - before, 32 * 1024);
  }
  EXPECT_TRUE(service.process().running());
}

}  // namespace
}  // namespace lumaforge::testing
