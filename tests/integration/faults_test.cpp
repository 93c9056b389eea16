// The real binary under faults: a remote service that resets connections, truncates images, hangs
// or answers every poll with an error or garbage; a page that never reads what it is sent; a page
// that floods the service with invalid frames. The service must finish what it can with the right
// message, keep serving every other page, and keep its memory bounded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <thread>

#include "support/clients.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_fixture.hpp"

namespace lumaforge::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Rows = std::vector<std::vector<std::string>>;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::string add_task(WsClient& page, const std::string& prompt) {
  page.send_text(json::serialize(json::object{{"type", "add_task"}, {"prompt", prompt}, {"resolution", "1k"}}));
  auto added = page.next_of_type("task_added");
  EXPECT_TRUE(added.has_value()) << prompt;
  return added ? std::string(added->at("task").at("id").as_string()) : std::string();
}

// Reads `page` until every id in `ids` has a "task_updated" with a final status; returns those tasks.
std::map<std::string, json::object> final_tasks(WsClient& page, const std::set<std::string>& ids,
                                                std::chrono::milliseconds limit) {
  std::map<std::string, json::object> finals;
  const auto end = Clock::now() + limit;
  while (finals.size() < ids.size() && Clock::now() < end) {
    auto message = page.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!message) break;
    if (message->at("type").as_string() != "task_updated") continue;
    const json::object& task = message->at("task").as_object();
    const std::string id(task.at("id").as_string());
    const std::string status(task.at("status").as_string());
    if (ids.contains(id) && (status == "completed" || status == "failed" || status == "cancelled")) finals[id] = task;
  }
  return finals;
}

// Waits for a "task_updated" of `id` with `status`.
bool wait_status(WsClient& page, const std::string& id, const std::string& status, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto message = page.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!message) return false;
    if (message->at("type").as_string() == "task_updated" && message->at("task").at("id").as_string() == id &&
        message->at("task").at("status").as_string() == status)
      return true;
  }
  return false;
}

// How many requests the remote service received per path, for the paths starting with `prefix`.
std::map<std::string, int> remote_requests(FakeModelScope& fake, const std::string& prefix) {
  std::map<std::string, int> counts;
  const json::value requests = json::parse(http_request(fake.port(), "GET", "/_control/requests").body);
  for (const auto& r : requests.as_array()) {
    const std::string path(r.at("path").as_string());
    if (path.starts_with(prefix)) ++counts[path];
  }
  return counts;
}

// A page on a raw TCP socket with a small receive buffer: it completes the WebSocket handshake and
// then never reads again, so the service's writes to it stall once the buffers are full.
class StalledPage {
 public:
  explicit StalledPage(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return;
    // Only the answer's head is read, one byte at a time, so nothing after it leaves the buffer.
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
    upgraded_ = head.starts_with("HTTP/1.1 101");
  }
  ~StalledPage() { ::close(fd_); }
  StalledPage(const StalledPage&) = delete;
  StalledPage& operator=(const StalledPage&) = delete;
  bool upgraded() const { return upgraded_; }

 private:
  int fd_ = -1;
  bool upgraded_ = false;
};

// A page on a WebSocket stream of its own that writes frames as fast as the test asks.
class FloodingPage {
 public:
  explicit FloodingPage(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.auto_fragment(false);
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    // A message that never comes fails the read instead of blocking the test.
    timeval limit{10, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // False once the service has ended the connection.
  bool send(const std::string& frame, bool text = true) {
    ws_.text(text);
    boost::beast::error_code ec;
    ws_.write(boost::asio::buffer(frame), ec);
    return !ec;
  }
  std::optional<json::object> read() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return json::parse(boost::beast::buffers_to_string(buffer.data())).as_object();
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

struct Faults : ::testing::Test {
  TempDir dir;
  FakeModelScope fake;
  std::unique_ptr<Service> service;

  void start() {
    service = std::make_unique<Service>(dir.path(), std::vector<std::string>{"-key", "fault-test-key"},
                                        std::map<std::string, std::string>{{"MODELSCOPE_BASE_URL", fake.base_url()}});
  }
  std::filesystem::path db() const { return dir.path() / "tasks.db"; }
  // Seeds `count` completed tasks whose images are `image_bytes` characters of Base64 each.
  void seed_completed(int count, int image_bytes) {
    exec_sql(db(), tasks_schema());
    for (int i = 0; i < count; ++i) {
      exec_sql(db(), "INSERT INTO tasks (id, mode, prompt, resolution, status, progress, image, created_at) VALUES ('done-" +
                         std::to_string(i) + "', 'txt2img', 'seeded', '1k', 'completed', 100, " +
                         "'data:image/jpeg;base64,' || replace(hex(zeroblob(" + std::to_string(image_bytes / 2) +
                         ")), '0', 'A'), " + std::to_string(1000 + i) + ")");
    }
  }
};

TEST_F(Faults, RemoteResetsAndTruncatedImagesFailTheirTaskWithTheMessage) {
  start();
  WsClient page(service->port());
  page.starting_messages();
  const std::map<std::string, std::string> expected = {
      {"[reset=submit]", "提交任务失败: "},
      {"[reset=image]", "下载图片失败: "},
      {"[truncate]", "读取图片失败: "},
      {"[polls=2] [poll500] after one failed poll", ""},
      {"[polls=2] [garbage] after one unreadable poll", ""},
  };
  std::map<std::string, std::string> prompt_of;
  std::set<std::string> ids;
  for (const auto& [prompt, error] : expected) {
    const std::string id = add_task(page, prompt);
    prompt_of[id] = prompt;
    ids.insert(id);
  }
  const auto finals = final_tasks(page, ids, 40s);
  ASSERT_EQ(finals.size(), ids.size());
  for (const auto& [id, task] : finals) {
    const std::string& prompt = prompt_of[id];
    const std::string& error = expected.at(prompt);
    const Rows row = query_rows(db(), "SELECT status, error FROM tasks WHERE id = '" + id + "'");
    ASSERT_EQ(row.size(), 1u) << prompt;
    if (error.empty()) {
      EXPECT_EQ(task.at("status").as_string(), "completed") << prompt;
      EXPECT_EQ(row[0][0], "completed") << prompt;
      continue;
    }
    EXPECT_EQ(task.at("status").as_string(), "failed") << prompt;
    const std::string message(task.at("error").as_string());
    EXPECT_TRUE(message.starts_with(error)) << prompt << ": " << message;
    EXPECT_GT(message.size(), error.size()) << prompt << ": the description is missing";
    EXPECT_EQ(row[0], (std::vector<std::string>{"failed", message})) << prompt;
  }
  EXPECT_TRUE(service->process().running());
  EXPECT_EQ(service->process().err(), "");
}

TEST_F(Faults, AHangingOrMisbehavingRemoteServiceStallsNothingElse) {
  seed_completed(1, 8);
  start();
  WsClient a(service->port());
  a.starting_messages();
  // Both generation slots go to remote jobs that will not end soon: one whose image download
  // hangs, one whose every poll is answered 500. Two more wait behind them.
  const auto hang_started = Clock::now();
  const std::string hanging = add_task(a, "[hang]");
  const std::string erroring = add_task(a, "[never] [poll500=all]");
  const std::string garbled = add_task(a, "[never] [garbage=all]");
  const std::string resetting = add_task(a, "[never] [reset=poll]");
  ASSERT_TRUE(wait_status(a, erroring, "processing", 10s));
  // The first poll comes after 3 s; the hanging job is then downloading, the other polling.
  std::this_thread::sleep_for(4500ms);
  ASSERT_EQ(remote_requests(fake, "/images/").size(), 1u) << "the hanging download has not started";

  // Everything else is served at once meanwhile.
  auto started = Clock::now();
  EXPECT_EQ(http_request(service->port(), "GET", "/").status, 200);
  EXPECT_EQ(http_request(service->port(), "GET", "/api/task_image/done-0").body, std::string(6, '\0'));
  WsClient b(service->port());
  EXPECT_EQ(b.starting_messages().size(), 3u);
  b.send_text(R"({"type":"save_prompt","prompt":"still served"})");
  EXPECT_TRUE(b.next_of_type("prompt_saved", 5s).has_value());
  EXPECT_TRUE(a.next_of_type("prompt_saved", 5s).has_value());
  EXPECT_LT(since(started), 5s) << "the service answered slowly while the remote service misbehaved";

  // Cancelling the erroring job frees its slot for the garbled one, and then for the resetting one.
  b.send_text(json::serialize(json::object{{"type", "cancel_task"}, {"task_id", erroring}}));
  EXPECT_TRUE(wait_status(a, erroring, "cancelled", 5s));
  EXPECT_TRUE(wait_status(a, garbled, "processing", 10s)) << "a cancelled job kept its slot";
  std::this_thread::sleep_for(3500ms);  // one poll of the garbled job
  b.send_text(json::serialize(json::object{{"type", "cancel_task"}, {"task_id", garbled}}));
  EXPECT_TRUE(wait_status(a, resetting, "processing", 10s)) << "a cancelled job kept its slot";
  std::this_thread::sleep_for(6500ms);  // two polls of the resetting job

  // Failed polls were absorbed, not fatal: each of the three polling jobs went on to a second poll
  // after a bad one; the hanging job polled once and still holds its place, ticking.
  int polled_again = 0;
  for (const auto& [path, count] : remote_requests(fake, "/v1/tasks/")) polled_again += count >= 2;
  EXPECT_EQ(polled_again, 3);
  const Rows statuses = query_rows(db(), "SELECT id, status FROM tasks WHERE id != 'done-0' ORDER BY id");
  std::map<std::string, std::string> status_of;
  for (const auto& row : statuses) status_of[row[0]] = row[1];
  // The download's 30 s time-out ends the hanging task, unless the test got here sooner.
  if (since(hang_started) < 30s) {
    EXPECT_EQ(status_of[hanging], "processing");
    EXPECT_TRUE(wait_status(b, hanging, "processing", 5s)) << "the hanging task's progress stopped ticking";
  }
  EXPECT_EQ(status_of[erroring], "cancelled");
  EXPECT_EQ(status_of[garbled], "cancelled");
  EXPECT_EQ(status_of[resetting], "processing");
  EXPECT_TRUE(service->process().running());
}

TEST_F(Faults, APageThatNeverReadsHoldsUpNoOneAndItsBacklogIsBounded) {
  start();
  // The stalled page gets its three small starting messages into its buffers and subscribes; from
  // then on nothing it is sent is read.
  StalledPage stalled(service->port());
  ASSERT_TRUE(stalled.upgraded());
  WsClient reader(service->port());
  reader.starting_messages();
  // 25 tasks with 10 KB prompts make every list about 250 KB; two of them run and tick meanwhile.
  for (int i = 0; i < 25; ++i) add_task(reader, "[never] " + std::to_string(i) + std::string(10000, 'p'));
  std::this_thread::sleep_for(500ms);
  const long before = service->process().resident_kib();

  // 1,000 lists, 250 MB in all: a backlog kept for the stalled page without a bound would show.
  constexpr int lists = 1000;
  long peak = before;
  const auto started = Clock::now();
  for (int i = 0; i < lists; ++i) {
    reader.send_text(R"({"type":"get_task_list","page":1})");
    auto list = reader.next_of_type("task_list", 10s);
    ASSERT_TRUE(list.has_value()) << "list " << i << " did not arrive";
    ASSERT_EQ(list->at("tasks").as_array().size(), 25u);
    if (i % 50 == 0) peak = std::max(peak, service->process().resident_kib());
  }
  peak = std::max(peak, service->process().resident_kib());
  std::printf("[ stalled page ] %d lists of ~250 KB in %lld ms; resident %ld KiB before, peak %ld KiB\n", lists,
              static_cast<long long>(since(started).count()), before, peak);
  // The stalled page may pin the channel's last 128 messages (each list held as task copies and as
  // text, about 0.5 MB): far less than the 250 MB that were sent.
  if (memory_is_measured) {
    EXPECT_LT(peak - before, 128 * 1024) << "memory grew with what the stalled page did not read";
  }

  // A new page still starts, and the ticks still reach the reading page.
  WsClient late(service->port());
  EXPECT_EQ(late.starting_messages().size(), 3u);
  EXPECT_TRUE(reader.next_of_type("task_updated", 5s).has_value());
  EXPECT_TRUE(service->process().running());
}

TEST_F(Faults, AFloodOfInvalidFramesFromOnePageLeavesTheOthersServed) {
  start();
  FloodingPage flood(service->port());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(flood.read().has_value());
  WsClient other(service->port());
  other.starting_messages();
  const long before = service->process().resident_kib();

  const std::string deep = R"({"type":"get_prompts","x":)" + std::string(5000, '[') + std::string(4999, ']') + "}";
  const std::vector<std::pair<std::string, bool>> frames = {
      {"not json at all", true},
      {R"({"type":"add_task","prompt":"[never] no resolution"})", true},
      {R"({"type":"ADD_TASK","prompt":"[never]","resolution":"1k"})", true},
      {R"({"type":"save_prompt","prompt":"a","prompt":"b"})", true},
      {R"({"type":"get_task_list","page":-1})", true},
      {R"({"type":"get_task_list","page":1e999999})", true},
      {R"({"type":"save_prompt","prompt":"x"} trailing)", true},
      {deep, true},
      {std::string(20000, '{'), true},
      {R"({"type":"save_prompt","prompt":"binary"})", false},
  };

  // The other page asks and waits for its answer, again and again, while the flood runs.
  std::atomic<bool> flooding = true;
  std::atomic<int> answered = 0;
  std::atomic<int> missed = 0;
  std::atomic<long long> slowest_ms = 0;
  std::thread asker([&] {
    while (flooding) {
      const auto asked = Clock::now();
      other.send_text(R"({"type":"get_prompts"})");
      if (other.next_of_type("prompt_list", 10s)) {
        ++answered;
        slowest_ms = std::max<long long>(slowest_ms, since(asked).count());
      } else {
        ++missed;
      }
      std::this_thread::sleep_for(50ms);
    }
  });

  // 10,000 frames a second for 3 seconds, paced in steps of 100.
  constexpr int total = 30000;
  int sent = 0;
  bool connected = true;
  const auto started = Clock::now();
  while (sent < total && connected) {
    for (int i = 0; i < 100 && connected; ++i, ++sent) {
      const auto& [frame, text] = frames[sent % frames.size()];
      connected = flood.send(frame, text);
    }
    std::this_thread::sleep_until(started + std::chrono::microseconds(100 * sent));
  }
  const auto flood_time = since(started);
  flooding = false;
  asker.join();
  const long after = service->process().resident_kib();
  std::printf("[ flood ] %d invalid frames in %lld ms; %d answers to the other page, slowest %lld ms; resident %ld -> %ld KiB\n",
              sent, static_cast<long long>(flood_time.count()), answered.load(), slowest_ms.load(), before, after);

  EXPECT_TRUE(connected) << "the service ended the flooding page's connection";
  EXPECT_EQ(sent, total);
  EXPECT_EQ(missed, 0);
  EXPECT_GE(answered, 10);
  EXPECT_LT(slowest_ms, 3000);
  if (memory_is_measured) {
    EXPECT_LT(after - before, 64 * 1024);
  }
  // Not one of the frames was taken for a request, and the flooding page is still served.
  EXPECT_EQ(query_rows(db(), "SELECT (SELECT count(*) FROM tasks), (SELECT count(*) FROM saved_prompts)"),
            (Rows{{"0", "0"}}));
  ASSERT_TRUE(flood.send(R"({"type":"save_prompt","prompt":"after the flood"})"));
  for (;;) {
    auto message = flood.read();
    ASSERT_TRUE(message.has_value());
    if (message->at("type").as_string() != "prompt_saved") continue;
    EXPECT_EQ(message->at("prompt").at("prompt").as_string(), "after the flood");
    break;
  }
  EXPECT_TRUE(service->process().running());
}

}  // namespace
}  // namespace lumaforge::testing
