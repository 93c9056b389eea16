// Generation end to end on the real binary, with the fake ModelScope as the remote service.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "support/clients.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_fixture.hpp"
#include "util/base64.hpp"

namespace lumaforge::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Members are destroyed in reverse order: the service process first, then the fake remote it
// calls, then the directory it used. start must be called before anything reads service.
struct Generation : ::testing::Test {
  TempDir dir;
  FakeModelScope fake;
  std::unique_ptr<Service> service;

  // The default arguments give the key first-key, which the tests later look for in the
  // Authorization header of the submit request.
  void start(std::vector<std::string> args = {"-key", "first-key"}) {
    service = std::make_unique<Service>(dir.path(), args,
                                        std::map<std::string, std::string>{{"MODELSCOPE_BASE_URL", fake.base_url()}});
  }

  // Sends an add_task frame with resolution 1k and waits for the task_added reply; on a time-out
  // the expectation fails and an empty id is returned so the test can go on.
  std::string add_task(WsClient& page, const std::string& prompt) {
    page.send_text(json::serialize(json::object{{"type", "add_task"}, {"prompt", prompt}, {"resolution", "1k"}}));
    auto added = page.next_of_type("task_added");
    EXPECT_TRUE(added.has_value());
    return added ? std::string(added->at("task").at("id").as_string()) : std::string();
  }

  // Fetches every request the fake remote has recorded from its control route, as a JSON array.
  json::array fake_requests() { return json::parse(http_request(fake.port(), "GET", "/_control/requests").body).as_array(); }

  // Counts recorded requests whose path starts with the prefix; "/v1/tasks/" therefore counts
  // every poll for every task.
  std::size_t count_requests(const std::string& path_prefix) {
    std::size_t n = 0;
    for (const auto& r : fake_requests()) {
      if (std::string(r.at("path").as_string()).rfind(path_prefix, 0) == 0) ++n;
    }
    return n;
  }
};

// Every "task_updated" for `id` until the task reaches a final status (or the limit passes).
std::vector<json::object> updates_until_final(WsClient& page, const std::string& id, std::vector<json::object>* all,
                                              std::chrono::milliseconds limit = 30s) {
  std::vector<json::object> updates;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each wait gets only the time left before the shared deadline, so the whole loop ends within
    // the limit.
    auto message = page.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    // A time-out or a closed socket ends the loop with what was collected so far.
    if (!message) break;
    // all records every frame read, including other tasks' updates and frames of other types, so
    // callers can scan the whole stream.
    if (all) all->push_back(*message);
    if (message->at("type").as_string() != "task_updated") continue;
    if (message->at("task").at("id").as_string() != id) continue;
    updates.push_back(*message);
    std::string status(message->at("task").at("status").as_string());
    // Stops at the first final status; frames after it stay unread for the caller.
    if (status == "completed" || status == "failed" || status == "cancelled") break;
  }
  return updates;
}

TEST_F(Generation, SuccessTicksProgressThenCompletesWithTheImageAndFreshStats) {
  start();
  WsClient page(service->port());
  page.starting_messages();
  std::string id = add_task(page, "a lighthouse [polls=2]");
  std::vector<json::object> all;
  auto updates = updates_until_final(page, id, &all);
  // At least the processing start, one tick and the completion.
  ASSERT_GE(updates.size(), 3u);

  // 10 at the start, then ticks of 5..14 from a counter of 20, never above 90, then 100 with the image.
  EXPECT_EQ(updates.front().at("task").at("status").as_string(), "processing");
  EXPECT_EQ(updates.front().at("task").at("progress").as_int64(), 10);
  // Worked bounds: from 20 the first tick must lie in 25..34; if it is 30 the next must lie in
  // 35..44; from 85 both bounds are capped at 90, so the tick must be exactly 90.
  std::int64_t counter = 20;
  // Skips the first and the last update, so only the ticks in between are checked.
  for (std::size_t i = 1; i + 1 < updates.size(); ++i) {
    std::int64_t progress = updates[i].at("task").at("progress").as_int64();
    EXPECT_GE(progress, std::min<std::int64_t>(counter + 5, 90));
    EXPECT_LE(progress, std::min<std::int64_t>(counter + 14, 90));
    counter = progress;
  }
  const auto& done = updates.back().at("task").as_object();
  EXPECT_EQ(done.at("status").as_string(), "completed");
  EXPECT_EQ(done.at("progress").as_int64(), 100);
  EXPECT_TRUE(done.at("has_image").as_bool());
  std::string image(done.at("image").as_string());
  ASSERT_EQ(image.rfind("data:image/jpeg;base64,", 0), 0u);

  // Exactly one completed update, followed by one "stats".
  auto stats = page.next(5s);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->at("type").as_string(), "stats");
  EXPECT_EQ(stats->at("total_completed").as_int64(), 1);
  EXPECT_EQ(stats->at("today_completed").as_int64(), 1);
  // Half a second of silence shows there is no second completion and no second stats frame.
  EXPECT_TRUE(page.drain(500ms).empty());

  // The stored row and the image route give the same bytes as the data URL.
  auto rows = query_rows(dir.path() / "tasks.db", "SELECT status, progress, image IS NOT NULL FROM tasks");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"completed", "100", "1"}}));
  auto served = http_request(service->port(), "GET", "/api/task_image/" + id);
  EXPECT_EQ(served.status, 200);
  // The text after the first comma is base64; decoding it must give exactly the bytes the image
  // route serves, and value() throws if decoding fails.
  EXPECT_EQ(served.body, base64_decode_strict(image.substr(image.find(',') + 1)).value());

  // The submit carried the key only in its Authorization header; it is in no frame.
  auto requests = fake_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].at("headers").at("authorization").as_string(), "Bearer first-key");
  // Every frame the page saw, of any type, is searched as serialized text for the key.
  for (const auto& m : all) EXPECT_EQ(json::serialize(m).find("first-key"), std::string::npos);
}

// a and b take both slots at once; b's [never] prompt keeps it running, so c can only start once a
// has completed.
TEST_F(Generation, AtMostTwoRunAtOnceAndTheThirdWaitsQueued) {
  start();
  WsClient page(service->port());
  page.starting_messages();
  std::string a = add_task(page, "one [polls=2]");
  std::string b = add_task(page, "two [never]");
  std::string c = add_task(page, "three [polls=1]");
  std::map<std::string, std::vector<std::string>> statuses;
  bool c_started_before_a_finished = false;
  bool a_finished = false;
  auto end = std::chrono::steady_clock::now() + 30s;
  // The loop stops at c's first update.
  while (std::chrono::steady_clock::now() < end && statuses[c].empty()) {
    auto message = page.next(5s);
    if (!message) break;
    if (message->at("type").as_string() != "task_updated") continue;
    std::string id(message->at("task").at("id").as_string());
    std::string status(message->at("task").at("status").as_string());
    statuses[id].push_back(status);
    if (id == a && status == "completed") a_finished = true;
    // Any update for c seen before a's completed update means c left the queue while two tasks
    // were running.
    if (id == c && !a_finished) c_started_before_a_finished = true;
  }
  EXPECT_FALSE(c_started_before_a_finished) << "a third generation ran while two were running";
  ASSERT_FALSE(statuses[c].empty());
  // c's first update is processing, so it went straight from queued to running.
  EXPECT_EQ(statuses[c].front(), "processing");
  EXPECT_EQ(statuses[a].back(), "completed");
  // The never-ending one is still running and the queued one was untouched until a slot freed.
  auto rows = query_rows(dir.path() / "tasks.db", "SELECT status FROM tasks WHERE id = '" + b + "'");
  // b is still processing in its stored row while c has already started.
  EXPECT_EQ(rows[0][0], "processing");
}

TEST_F(Generation, FailuresKeepTheirProgressAndCarryTheirMessage) {
  start();
  WsClient page(service->port());
  page.starting_messages();
  struct Case {
    std::string prompt;
    std::string error;
  };
  // Each prompt makes the fake fail in a different way; the expected message is only a prefix, so
  // the parse case passes whatever detail follows it.
  const std::vector<Case> cases = {
      {"[fail] [polls=2]", "图片生成失败"},
      {"[empty]", "未返回图片"},
      {"[submit=401]", "API 返回错误 401 Unauthorized: refused 401"},
      {"[notaskid]", "解析响应失败: "},
  };
  for (const Case& c : cases) {
    std::string id = add_task(page, c.prompt);
    // Each case's task runs alone, after the previous one has reached its final status.
    auto updates = updates_until_final(page, id, nullptr);
    ASSERT_FALSE(updates.empty()) << c.prompt;
    const auto& last = updates.back().at("task").as_object();
    EXPECT_EQ(last.at("status").as_string(), "failed") << c.prompt;
    EXPECT_EQ(std::string(last.at("error").as_string()).rfind(c.error, 0), 0u) << last.at("error").as_string();
    EXPECT_FALSE(last.contains("image"));
    // The progress is the last one the pages saw before the failure.
    std::int64_t before = updates.size() >= 2 ? updates[updates.size() - 2].at("task").at("progress").as_int64() : 10;
    EXPECT_EQ(last.at("progress").as_int64(), before) << c.prompt;
    // Each failure is followed by a stats frame whose completed total stays 0.
    auto stats = page.next(5s);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->at("type").as_string(), "stats");
    EXPECT_EQ(stats->at("total_completed").as_int64(), 0);
  }
}

TEST_F(Generation, CancelAndDeleteStopTheWorkAndNothingMoreIsPublished) {
  start();
  WsClient page(service->port());
  page.starting_messages();
  std::string running = add_task(page, "long [never]");
  std::string deleted = add_task(page, "long too [never]");
  std::string queued = add_task(page, "waiting [polls=1]");
  // Both slots are taken by the never-ending tasks; the third waits.
  auto seen = page.drain(1500ms);
  page.send_text(json::serialize(json::object{{"type", "cancel_task"}, {"task_id", queued}}));
  // The queued task cancels at once with progress 0, since it never started.
  auto cancelled = page.next_of_type("task_updated");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->at("task").at("status").as_string(), "cancelled");
  EXPECT_EQ(cancelled->at("task").at("progress").as_int64(), 0);

  page.send_text(json::serialize(json::object{{"type", "cancel_task"}, {"task_id", running}}));
  page.send_text(json::serialize(json::object{{"type", "delete_task"}, {"task_id", deleted}}));
  // After the cancel's own update and the delete, no message names these tasks again, for longer
  // than two poll pauses; the polls for them stop.
  auto after = page.drain(1000ms);
  std::size_t polls_then = count_requests("/v1/tasks/");
  auto later = page.drain(7000ms);
  for (const auto& m : later) {
    std::string text = json::serialize(m);
    EXPECT_EQ(text.find(running), std::string::npos) << text;
    EXPECT_EQ(text.find(deleted), std::string::npos) << text;
  }
  // Allows one more poll per stopped task, two in all, for a request already under way; any more
  // would mean polling went on.
  EXPECT_LE(count_requests("/v1/tasks/"), polls_then + 2);  // at most the poll already in flight per task
  // The queued one was never submitted: one submit per never-ending task only.
  EXPECT_EQ(count_requests("/v1/images/generations"), 2u);
  auto rows = query_rows(dir.path() / "tasks.db", "SELECT id, status FROM tasks ORDER BY id");
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r[0]);
  // The deleted task's row is gone, and every remaining row, running and queued alike, is
  // cancelled.
  EXPECT_FALSE(ids.contains(deleted));
  for (const auto& r : rows) EXPECT_EQ(r[1], "cancelled") << r[0];
}

TEST_F(Generation, AKeyChangedMidRunAppliesToTheNextTaskOnly) {
  start();
  WsClient page(service->port());
  page.starting_messages();
  std::string first = add_task(page, "first [polls=2]");
  page.drain(500ms);  // the first job has read its key by now
  // The key change is sent over the same socket while the first task is still running.
  page.send_text(R"({"type":"update_config","api_key":"second-key"})");
  // The first task must finish before the second is added, so exactly one submit belongs to each
  // key.
  updates_until_final(page, first, nullptr);
  std::string second = add_task(page, "second [polls=1]");
  updates_until_final(page, second, nullptr);
  std::vector<std::string> keys;
  // Only submit requests are checked; polls are ignored.
  for (const auto& r : fake_requests()) {
    if (r.at("path").as_string() == "/v1/images/generations")
      keys.emplace_back(r.at("headers").at("authorization").as_string());
  }
  // The first submit kept first-key although the change arrived before that task finished; only
  // the later submit uses the new key.
  EXPECT_EQ(keys, (std::vector<std::string>{"Bearer first-key", "Bearer second-key"}));
}

}  // namespace
}  // namespace lumaforge::testing
