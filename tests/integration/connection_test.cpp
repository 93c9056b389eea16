// The real binary's WebSocket connections: the starting state, every request's announcement to every
// open page, the task rules of cancel and delete, the configuration rewrite, and frames the service
// must drop or refuse.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/clients.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_fixture.hpp"

namespace lumaforge::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// A page: a WebSocket client that keeps the text of every frame it receives.
class Page {
 public:
  explicit Page(std::uint16_t port) : client_(port) {}

  // Every text received is logged in frames_, so later checks can scan everything the page was
  // sent. A timeout logs nothing.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = 10s) {
    auto text = client_.next_text(limit);
    if (text) frames_.push_back(*text);
    return text;
  }
  std::optional<json::object> next(std::chrono::milliseconds limit = 10s) {
    auto text = next_text(limit);
    if (!text) return std::nullopt;
    // as_object throws when the frame is not a JSON object, which fails the test.
    return json::parse(*text).as_object();
  }
  // The next message of `type`; the ones passed over are appended to `skipped` when given.
  std::optional<json::object> next_of_type(const std::string& type, std::chrono::milliseconds limit = 10s,
                                           std::vector<json::object>* skipped = nullptr) {
    // One deadline bounds the whole search, not each read, so skipping many messages cannot
    // stretch the wait beyond `limit`.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto message = next(left);
      if (!message) return std::nullopt;
      // Messages without a "type" member make at() throw, rather than being skipped.
      if (message->at("type").as_string() == type) return message;
      if (skipped) skipped->push_back(std::move(*message));
    }
  }
  std::vector<json::object> starting() {
    std::vector<json::object> messages;
    // Reads at most three messages: the starting task_list, config and stats. A timeout stops
    // early, so callers check that the size is 3.
    for (int i = 0; i < 3; ++i) {
      auto message = next();
      if (!message) break;
      messages.push_back(std::move(*message));
    }
    return messages;
  }
  void send(const json::object& message) { client_.send_text(json::serialize(message)); }
  WsClient& client() { return client_; }
  const std::vector<std::string>& frames() const { return frames_; }

 private:
  WsClient client_;
  std::vector<std::string> frames_;
};

// Answered with a prompt_list and sent to every page. Tests use it as a marker that everything
// requested before it has been handled.
const json::object get_prompts{{"type", "get_prompts"}};

// Reads up to the next "prompt_list" and returns what came before it. A page's requests are carried
// out one after the other and every page receives the announcements in the order they were made, so
// after a "get_prompts" sent behind other requests this shows everything those requests announced,
// without waiting for a quiet period.
std::vector<json::object> before_prompt_list(Page& page) {
  std::vector<json::object> before;
  auto list = page.next_of_type("prompt_list", 10s, &before);
  // EXPECT rather than ASSERT, so a missing list still returns what was read and the test goes on.
  EXPECT_TRUE(list.has_value()) << "no prompt_list arrived";
  return before;
}

// Two pages on one service, both subscribed to the announcements when this returns (each has seen
// the answer to a request of its own, which comes only after the subscription).
struct TwoPages {
  std::unique_ptr<Page> a, b;
};

TwoPages open_two_pages(std::uint16_t port) {
  // Page b is opened only after a has seen its own answer, so a is already subscribed when b's
  // starting messages are sent.
  TwoPages pages{std::make_unique<Page>(port), nullptr};
  EXPECT_EQ(pages.a->starting().size(), 3u);
  pages.a->send(get_prompts);
  before_prompt_list(*pages.a);
  pages.b = std::make_unique<Page>(port);
  EXPECT_EQ(pages.b->starting().size(), 3u);
  pages.b->send(get_prompts);
  before_prompt_list(*pages.b);
  // b's get_prompts is announced to a as well, so a reads up to that list too and both logs end at
  // the same point.
  before_prompt_list(*pages.a);
  return pages;
}

// Like query_rows, for a database the running service may be writing at that moment: the read waits
// for the service's commit instead of failing, and a failed step is an error, not the end of the rows.
Rows rows_of(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  // A read-only handle, so the check cannot change the database under the running service.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed before throwing.
    sqlite3_close(handle);
    throw std::runtime_error("open failed");
  }
  // Waits up to 5000 ms on a locked database instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_stmt* stmt = nullptr;
  Rows rows;
  int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr);
  // The step result is kept in rc, so the loop ends on SQLITE_DONE or an error. A failed prepare
  // also skips the loop and leaves rc not SQLITE_DONE.
  while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      // SQL NULL is rendered as the text "NULL", so expected Rows can spell it out next to
      // ordinary values.
      row.push_back(sqlite3_column_type(stmt, i) == SQLITE_NULL
                        ? "NULL"
                        : std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, i)));
    }
    rows.push_back(std::move(row));
    // Resets rc after each row, so the while condition steps again.
    rc = SQLITE_OK;
  }
  // The message is copied before finalize and close, which free the connection it belongs to.
  std::string message = sqlite3_errmsg(handle);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  if (rc != SQLITE_DONE) throw std::runtime_error("query failed: " + message);
  return rows;
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode, so the file's bytes are compared exactly, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string task_id_of(const json::object& message) {
  // task_added and task_updated carry the task object, while task_deleted carries only task_id.
  // Any other message gives an empty id.
  if (auto* task = message.if_contains("task")) return std::string(task->at("id").as_string());
  if (auto* id = message.if_contains("task_id")) return std::string(id->as_string());
  return {};
}

std::vector<std::string> ids_of(const json::object& task_list) {
  std::vector<std::string> ids;
  for (const auto& task : task_list.at("tasks").as_array()) ids.emplace_back(task.at("id").as_string());
  return ids;
}

std::string saved_prompts_schema() {
  // created_at defaults to the current Unix time in seconds, so saved prompts inserted without it
  // get the time of insertion.
  return "CREATE TABLE IF NOT EXISTS saved_prompts (\n"
         "            id TEXT PRIMARY KEY,\n"
         "            prompt TEXT NOT NULL,\n"
         "            created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))\n"
         "        )";
}

TEST(Connection, AnEmptyServiceStartsAPageWithThreeExactMessages) {
  TempDir dir;
  Service service(dir.path());
  // Two connections one after the other must each get the same three exact frames, so the first
  // connection leaves no trace in the second's start.
  for (int connection = 0; connection < 2; ++connection) {
    Page page(service.port());
    EXPECT_EQ(page.next_text(), R"({"type":"task_list","tasks":[],"total":0,"page":1})");
    EXPECT_EQ(page.next_text(), R"({"type":"config","api_key_hint":""})");
    EXPECT_EQ(page.next_text(),
              R"({"type":"stats","total_completed":0,"today_completed":0,"today_limit":50,"week_completed":0})");
  }
}

TEST(Connection, HistoryIsListedSixtyPerPageNewestFirstToEveryPage) {
  TempDir dir;
  auto db = dir.path() / "tasks.db";
  exec_sql(db, tasks_schema());
  // Inserted out of order: only created_at decides the order. T00 is the oldest.
  std::string sql;
  // 37 and 61 have no common factor, so n·37 mod 61 visits every i in 0..60 exactly once,
  // scrambled: 0, 37, 13, 50, ….
  for (int n = 0; n < 61; ++n) {
    int i = (n * 37) % 61;
    char id[16];
    std::snprintf(id, sizeof id, "T%02d", i);
    // T00 is the only row with every column set. With created_at 1000 it is the oldest and so
    // lands alone on page 2.
    if (i == 0) {
      sql +=
          "INSERT INTO tasks (id, mode, prompt, resolution, seed, aspect_ratio, status, progress, error, created_at)"
          " VALUES ('T00', 'txt2img', 'prompt 00', '2k', -7, '16:9', 'failed', 40, '出错了', 1000);";
    } else {
      // The other rows get created_at 1000 + i, so T60 is the newest and T01 the oldest on page 1.
      sql += "INSERT INTO tasks (id, mode, prompt, resolution, seed, status, created_at) VALUES ('" + std::string(id) +
             "', 'txt2img', 'p', '1k', " + std::to_string(i) + ", 'cancelled', " + std::to_string(1000 + i) + ");";
    }
  }
  exec_sql(db, sql);
  Service service(dir.path());

  std::vector<std::string> newest_sixty;
  // Page 1 is expected to be T60 down to T01: sixty ids, newest first.
  for (int i = 60; i >= 1; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "T%02d", i);
    newest_sixty.emplace_back(id);
  }
  Page first(service.port());
  auto start = first.starting();
  ASSERT_EQ(start.size(), 3u);
  EXPECT_EQ(ids_of(start[0]), newest_sixty);
  EXPECT_EQ(start[0].at("total").as_int64(), 61);
  EXPECT_EQ(start[0].at("page").as_int64(), 1);

  // The page named first stays open, but only pages a and b are read below.
  TwoPages pages = open_two_pages(service.port());
  const std::string oldest =
      R"({"id":"T00","mode":"txt2img","prompt":"prompt 00","resolution":"2k","seed":-7,"aspect_ratio":"16:9",)"
      R"("status":"failed","progress":40,"error":"出错了"})";
  struct Case {
    std::string request;
    std::string expected;  // the exact answer, or empty when `page1` describes it
    bool page1;
  };
  // Page 2 shows T00's full encoding: members in that order, a non-null error kept as it is, and
  // no image member for a task without one.
  const std::vector<Case> cases = {
      {R"({"type":"get_task_list","page":2})",
       R"({"type":"task_list","tasks":[)" + oldest + R"(],"total":61,"page":2})", false},
      {R"({"type":"get_task_list","page":3})", R"({"type":"task_list","tasks":[],"total":61,"page":3})", false},
      {R"({"type":"get_task_list","page":4294967295})",
       R"({"type":"task_list","tasks":[],"total":61,"page":4294967295})", false},
      {R"({"type":"get_task_list","page":0})", "", true},
      {R"({"type":"get_task_list"})", "", true},
      {R"({"type":"get_task_list","page":null})", "", true},
      {R"({"type":"get_task_list","page":1})", "", true},
  };
  for (const Case& c : cases) {
    // The request comes from b, yet the answer is expected on a as well, so a task_list answer
    // reaches every open page.
    pages.b->client().send_text(c.request);
    for (Page* page : {pages.a.get(), pages.b.get()}) {
      auto text = page->next_text();
      ASSERT_TRUE(text.has_value()) << c.request;
      if (!c.page1) {
        EXPECT_EQ(*text, c.expected) << c.request;
        continue;
      }
      json::object list = json::parse(*text).as_object();
      EXPECT_EQ(list.at("type").as_string(), "task_list") << c.request;
      EXPECT_EQ(ids_of(list), newest_sixty) << c.request;
      EXPECT_EQ(list.at("total").as_int64(), 61) << c.request;
      EXPECT_EQ(list.at("page").as_int64(), 1) << c.request;
    }
  }
}

TEST(Connection, EveryRequestIsAnnouncedToEveryOpenPage) {
  TempDir dir;
  auto db = dir.path() / "tasks.db";
  // Only the saved_prompts table is made here, with three rows whose created_at values are
  // deliberately not in id order.
  exec_sql(db, saved_prompts_schema());
  exec_sql(db,
           "INSERT INTO saved_prompts (id, prompt, created_at) VALUES"
           " ('S100', 'old', 100), ('S300', 'newer', 300), ('S200', 'middle', 200);");
  FakeModelScope fake;
  Service service(dir.path(), {}, {{"MODELSCOPE_BASE_URL", fake.base_url()}});
  TwoPages pages = open_two_pages(service.port());

  // add_task: "[never]" keeps the remote job running, so the tasks stay put while the test looks.
  struct AddCase {
    std::string name;
    json::object request;
    std::optional<std::int64_t> seed;  // nothing: a random seed in 0..65535
    // Expected in the announcement: null when the request gives none, otherwise the text exactly
    // as sent, even "weird".
    json::value aspect_ratio;
  };
  auto add = [](std::string prompt) {
    return json::object{{"type", "add_task"}, {"prompt", prompt}, {"resolution", "1k"}, {"mode", "txt2img"}};
  };
  std::vector<AddCase> add_cases;
  add_cases.push_back({"seed absent", add("[never] absent"), std::nullopt, nullptr});
  add_cases.push_back({"seed null", add("[never] null"), std::nullopt, nullptr});
  add_cases.back().request["seed"] = nullptr;
  // A seed of -1 is handled like a missing seed and gets a random one, whereas -5 below is kept as
  // it is.
  add_cases.push_back({"seed -1", add("[never] minus one"), std::nullopt, "16:9"});
  add_cases.back().request["seed"] = -1;
  add_cases.back().request["aspect_ratio"] = "16:9";
  add_cases.push_back({"seed -5", add("[never] minus five"), -5, nullptr});
  add_cases.back().request["seed"] = -5;
  add_cases.push_back({"seed 0", add("[never] zero"), 0, "weird"});
  add_cases.back().request["seed"] = 0;
  add_cases.back().request["aspect_ratio"] = "weird";
  // INT64_MAX checks that a seed survives the trip to the database and back without rounding. The
  // prompt also carries non-ASCII text.
  add_cases.push_back({"largest seed", add("[never] 大"), INT64_MAX, nullptr});
  add_cases.back().request["seed"] = INT64_MAX;
  for (const AddCase& c : add_cases) {
    pages.a->send(c.request);
    std::string id;
    // Both pages must report the same id. The first page read sets it, and the second is compared
    // against it.
    for (Page* page : {pages.a.get(), pages.b.get()}) {
      auto added = page->next_of_type("task_added");
      ASSERT_TRUE(added.has_value()) << c.name;
      const json::object& task = added->at("task").as_object();
      if (id.empty()) id = std::string(task.at("id").as_string());
      EXPECT_EQ(task.at("id").as_string(), id) << c.name;
      // 26 characters, the length of a ULID.
      EXPECT_EQ(id.size(), 26u) << c.name;
      EXPECT_EQ(task.at("prompt"), c.request.at("prompt")) << c.name;
      EXPECT_EQ(task.at("resolution").as_string(), "1k") << c.name;
      EXPECT_EQ(task.at("mode").as_string(), "txt2img") << c.name;
      EXPECT_EQ(task.at("aspect_ratio"), c.aspect_ratio) << c.name;
      EXPECT_EQ(task.at("status").as_string(), "queued") << c.name;
      EXPECT_EQ(task.at("progress").as_int64(), 0) << c.name;
      EXPECT_TRUE(task.at("error").is_null()) << c.name;
      // An announcement of a new task has neither an image nor a has_image member.
      EXPECT_FALSE(task.contains("image")) << c.name;
      EXPECT_FALSE(task.contains("has_image")) << c.name;
      std::int64_t seed = task.at("seed").as_int64();
      if (c.seed) {
        EXPECT_EQ(seed, *c.seed) << c.name;
      } else {
        EXPECT_GE(seed, 0) << c.name;
        EXPECT_LE(seed, 65535) << c.name;
      }
      // The row was stored before the announcement.
      Rows rows = rows_of(db, "SELECT seed, mode, prompt FROM tasks WHERE id = '" + id + "'");
      ASSERT_EQ(rows.size(), 1u) << c.name;
      // The stored seed must equal the announced one, including the randomly chosen ones.
      EXPECT_EQ(rows[0][0], std::to_string(seed)) << c.name;
      EXPECT_EQ(rows[0][1], "txt2img") << c.name;
      EXPECT_EQ(rows[0][2], std::string(c.request.at("prompt").as_string())) << c.name;
    }
  }

  // save_prompt: the prompt comes back exactly, with its stored creation time.
  std::set<std::string> saved_ids;
  // One prompt has quotes, a line break and non-ASCII text, and the other is empty. Both must be
  // saved and returned byte for byte.
  for (const std::string& prompt : {std::string("收藏 \"quoted\"\nsecond line"), std::string()}) {
    pages.a->send({{"type", "save_prompt"}, {"prompt", prompt}});
    std::string id;
    for (Page* page : {pages.a.get(), pages.b.get()}) {
      auto saved = page->next_of_type("prompt_saved");
      ASSERT_TRUE(saved.has_value());
      const json::object& entry = saved->at("prompt").as_object();
      if (id.empty()) id = std::string(entry.at("id").as_string());
      EXPECT_EQ(entry.at("id").as_string(), id);
      EXPECT_EQ(id.size(), 26u);
      EXPECT_EQ(entry.at("prompt").as_string(), prompt);
      // The stored created_at must be within 5 seconds of the test's own clock.
      EXPECT_NEAR(static_cast<double>(entry.at("created_at").as_int64()), static_cast<double>(std::time(nullptr)), 5);
    }
    Rows rows = rows_of(db, "SELECT prompt FROM saved_prompts WHERE id = '" + id + "'");
    EXPECT_EQ(rows, (Rows{{prompt}}));
    saved_ids.insert(id);
  }

  // get_prompts: newest first; the two saved just now may share a second, so their order is open.
  pages.a->send(get_prompts);
  for (Page* page : {pages.a.get(), pages.b.get()}) {
    auto list = page->next_of_type("prompt_list");
    ASSERT_TRUE(list.has_value());
    const json::array& prompts = list->at("prompts").as_array();
    // Five prompts: the two saved above and the three inserted at the start.
    ASSERT_EQ(prompts.size(), 5u);
    std::set<std::string> first_two{std::string(prompts[0].at("id").as_string()),
                                    std::string(prompts[1].at("id").as_string())};
    EXPECT_EQ(first_two, saved_ids);
    EXPECT_EQ(json::serialize(prompts[2]), R"({"id":"S300","prompt":"newer","created_at":300})");
    EXPECT_EQ(json::serialize(prompts[3]), R"({"id":"S200","prompt":"middle","created_at":200})");
    EXPECT_EQ(json::serialize(prompts[4]), R"({"id":"S100","prompt":"old","created_at":100})");
  }

  // delete_prompt: announced whether or not the prompt existed.
  for (const std::string id : {"S200", "no-such-prompt"}) {
    // Sent from b, so the announcement must also reach a, the page that did not ask.
    pages.b->send({{"type", "delete_prompt"}, {"prompt_id", id}});
    for (Page* page : {pages.a.get(), pages.b.get()}) {
      auto deleted = page->next_of_type("prompt_deleted");
      ASSERT_TRUE(deleted.has_value()) << id;
      EXPECT_EQ(json::serialize(*deleted), R"({"type":"prompt_deleted","prompt_id":")" + id + R"("})");
    }
  }
  // Five prompts minus S200 leaves four. The unknown id removed nothing.
  EXPECT_EQ(rows_of(db, "SELECT id FROM saved_prompts ORDER BY id").size(), 4u);
  EXPECT_TRUE(rows_of(db, "SELECT id FROM saved_prompts WHERE id = 'S200'").empty());
}

TEST(Connection, CancelAndDeleteChangeOnlyTasksTheyMayChange) {
  TempDir dir;
  auto db = dir.path() / "tasks.db";
  exec_sql(db, tasks_schema());
  exec_sql(db,
           "INSERT INTO tasks (id, mode, prompt, resolution, seed, status, progress, image, error, created_at) VALUES"
           " ('q1', 'txt2img', 'queued one', '1k', 1, 'queued', 0, NULL, NULL, 100),"
           " ('p1', 'txt2img', 'running one', '1k', 2, 'processing', 37, NULL, NULL, 200),"
           " ('c1', 'txt2img', 'done one', '1k', 3, 'completed', 100, 'data:image/jpeg;base64,QUJD', NULL, 300),"
           " ('f1', 'txt2img', 'failed one', '1k', 4, 'failed', 20, NULL, '生成失败', 400),"
           " ('x1', 'txt2img', 'cancelled one', '1k', 5, 'cancelled', 10, NULL, NULL, 500);");
  // Loaded tasks are never resumed, so nothing but the requests below announces anything.
  FakeModelScope fake;
  Service service(dir.path(), {}, {{"MODELSCOPE_BASE_URL", fake.base_url()}});
  TwoPages pages = open_two_pages(service.port());
  // The whole table is compared after each case, so any change to another row shows up, not just
  // changes to the target.
  const std::string all_rows = "SELECT id, status, progress, image, error FROM tasks ORDER BY id";

  struct Case {
    std::string name;
    std::string type;  // cancel_task or delete_task
    std::string id;
    std::string announcement;  // exact text, empty when nothing may be announced
    Rows rows_after;           // the whole tasks table afterwards
  };
  const Rows initial = rows_of(db, all_rows);
  // Returns a copy of `rows` with the row whose first column is `id` replaced by `row`, or erased
  // when `row` is empty.
  auto with = [](Rows rows, const std::string& id, std::optional<std::vector<std::string>> row) {
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if ((*it)[0] != id) continue;
      if (row)
        *it = *row;
      else
        rows.erase(it);
      break;
    }
    return rows;
  };
  // Each expected table builds on the one before it, because the cases run in order against the
  // same service. q1 keeps progress 0 when cancelled.
  Rows after_q1 = with(initial, "q1", std::vector<std::string>{"q1", "cancelled", "0", "NULL", "NULL"});
  // Cancelling a processing task keeps its progress, 37, and leaves image and error NULL.
  Rows after_p1 = with(after_q1, "p1", std::vector<std::string>{"p1", "cancelled", "37", "NULL", "NULL"});
  Rows after_c1 = with(after_p1, "c1", std::nullopt);
  Rows after_x1 = with(after_c1, "x1", std::nullopt);
  const std::vector<Case> cases = {
      {"cancel queued", "cancel_task", "q1",
       R"({"type":"task_updated","task":{"id":"q1","mode":"txt2img","prompt":"queued one","resolution":"1k","seed":1,)"
       R"("aspect_ratio":null,"status":"cancelled","progress":0,"error":null}})",
       after_q1},
      {"cancel processing", "cancel_task", "p1",
       R"({"type":"task_updated","task":{"id":"p1","mode":"txt2img","prompt":"running one","resolution":"1k","seed":2,)"
       R"("aspect_ratio":null,"status":"cancelled","progress":37,"error":null}})",
       after_p1},
      {"cancel cancelled just now", "cancel_task", "q1", "", after_p1},
      {"cancel completed", "cancel_task", "c1", "", after_p1},
      {"cancel failed", "cancel_task", "f1", "", after_p1},
      {"cancel cancelled", "cancel_task", "x1", "", after_p1},
      {"cancel unknown", "cancel_task", "no-such-task", "", after_p1},
      {"delete unknown", "delete_task", "no-such-task", "", after_p1},
      {"delete completed", "delete_task", "c1", R"({"type":"task_deleted","task_id":"c1"})", after_c1},
      {"delete deleted", "delete_task", "c1", "", after_c1},
      {"cancel deleted", "cancel_task", "c1", "", after_c1},
      {"delete cancelled", "delete_task", "x1", R"({"type":"task_deleted","task_id":"x1"})", after_x1},
  };
  for (const Case& c : cases) {
    pages.a->send({{"type", c.type}, {"task_id", c.id}});
    // The marker request is sent behind each case, so the announcements before its prompt_list are
    // exactly what the case produced.
    pages.a->send(get_prompts);
    for (Page* page : {pages.a.get(), pages.b.get()}) {
      std::vector<json::object> announced = before_prompt_list(*page);
      if (c.announcement.empty()) {
        // The message after << is built only when the expectation fails, that is, when `announced`
        // is not empty, so front() always has an element to read.
        EXPECT_TRUE(announced.empty()) << c.name << ": " << json::serialize(announced.front());
      } else {
        ASSERT_EQ(announced.size(), 1u) << c.name;
        EXPECT_EQ(json::serialize(announced[0]), c.announcement) << c.name;
      }
    }
    EXPECT_EQ(rows_of(db, all_rows), c.rows_after) << c.name;
  }

  // The deleted task is gone from the history and from the image route; the others are listed.
  pages.a->send({{"type", "get_task_list"}});
  auto list = pages.a->next_of_type("task_list");
  ASSERT_TRUE(list.has_value());
  // What remains is f1, p1 and q1, newest first, from created_at 400, 200 and 100.
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"f1", "p1", "q1"}));
  EXPECT_EQ(list->at("total").as_int64(), 3);
  // The image route must no longer serve c1 once its row is deleted, even though c1 had an image.
  HttpResult image = http_request(service.port(), "GET", "/api/task_image/c1");
  EXPECT_EQ(image.status, 404);
  EXPECT_EQ(image.body, "not found");
  // The fake remote service received no requests at all, not even for cancelling p1.
  EXPECT_EQ(http_request(fake.port(), "GET", "/_control/requests").body, "[]");
}

TEST(Connection, CancelledAndDeletedLiveTasksStayThatWay) {
  TempDir dir;
  auto db = dir.path() / "tasks.db";
  FakeModelScope fake;
  Service service(dir.path(), {}, {{"MODELSCOPE_BASE_URL", fake.base_url()}});
  TwoPages pages = open_two_pages(service.port());
  // Frames already logged by open_two_pages are left out of the comparison below, since a and b
  // had different starts.
  const std::size_t a_start = pages.a->frames().size();
  const std::size_t b_start = pages.b->frames().size();

  auto add = [&](const std::string& prompt) {
    pages.a->send({{"type", "add_task"}, {"prompt", prompt}, {"resolution", "1k"}});
    auto added = pages.a->next_of_type("task_added");
    EXPECT_TRUE(added.has_value()) << prompt;
    // An empty id is returned when no task_added arrived. The EXPECT above has already failed the
    // test by then.
    return added ? std::string(added->at("task").at("id").as_string()) : std::string();
  };
  // Reads page a until its log shows `id` announced with `status`, for at most 10 s in all.
  auto wait_for = [&](const std::string& id, const std::string& status) {
    // The announcement may already be in the log from an earlier read, so the log is searched
    // before each new read.
    auto end = std::chrono::steady_clock::now() + 10s;
    auto seen = [&] {
      for (const std::string& text : pages.a->frames()) {
        json::object message = json::parse(text).as_object();
        if (task_id_of(message) == id && message.contains("task") &&
            message.at("task").at("status").as_string() == status)
          return true;
      }
      return false;
    };
    while (!seen()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // A read that times out makes wait_for report false instead of waiting past the 10 s.
      if (left.count() <= 0 || !pages.a->next(left)) return false;
    }
    return true;
  };
  // Two generations run at a time: the third task waits, queued.
  std::string running_cancelled = add("[never] to cancel");
  std::string running_deleted = add("[never] to delete");
  ASSERT_TRUE(wait_for(running_cancelled, "processing"));
  ASSERT_TRUE(wait_for(running_deleted, "processing"));
  std::string queued_cancelled = add("[never] queued then cancelled");

  // All three requests are sent together, without waiting for their answers, so they are handled
  // back to back.
  pages.a->send({{"type", "cancel_task"}, {"task_id", queued_cancelled}});
  pages.a->send({{"type", "cancel_task"}, {"task_id", running_cancelled}});
  pages.a->send({{"type", "delete_task"}, {"task_id", running_deleted}});
  // Longer than two progress ticks and a poll pause: a job that ignored its flag would show by now.
  std::this_thread::sleep_for(5s);
  // Only once both running jobs have ended do two new tasks get both generation slots (the
  // cancelled queued one must not take one).
  std::string later_one = add("[never] later one");
  std::string later_two = add("[never] later two");
  // These checks pass only if the stopped jobs freed both generation slots.
  ASSERT_TRUE(wait_for(later_one, "processing")) << "a stopped job kept its generation slot";
  ASSERT_TRUE(wait_for(later_two, "processing")) << "a stopped job kept its generation slot";
  // The marker brings both logs to the same point before they are compared.
  pages.a->send(get_prompts);
  before_prompt_list(*pages.a);
  before_prompt_list(*pages.b);

  // Both pages saw the same announcements in the same order.
  EXPECT_EQ(std::vector<std::string>(pages.a->frames().begin() + a_start, pages.a->frames().end()),
            std::vector<std::string>(pages.b->frames().begin() + b_start, pages.b->frames().end()));
  // Per task, what came after the request: nothing.
  auto story = [&](const std::string& id) {
    std::vector<std::string> events;
    for (const std::string& text : pages.b->frames()) {
      json::object message = json::parse(text).as_object();
      if (task_id_of(message) != id) continue;
      std::string event(message.at("type").as_string());
      if (auto* task = message.if_contains("task")) event += " " + std::string(task->at("status").as_string());
      // Progress ticks repeat "processing"; anything else is listed as often as it came.
      if (event != "task_updated processing" || events.empty() || events.back() != event) events.push_back(event);
    }
    return events;
  };
  EXPECT_EQ(story(queued_cancelled), (std::vector<std::string>{"task_added queued", "task_updated cancelled"}));
  EXPECT_EQ(story(running_cancelled),
            (std::vector<std::string>{"task_added queued", "task_updated processing", "task_updated cancelled"}));
  // A deleted running task ends with task_deleted and no later update.
  EXPECT_EQ(story(running_deleted),
            (std::vector<std::string>{"task_added queued", "task_updated processing", "task_deleted"}));

  EXPECT_EQ(rows_of(db, "SELECT status FROM tasks WHERE id = '" + running_cancelled + "'"), (Rows{{"cancelled"}}));
  EXPECT_EQ(rows_of(db, "SELECT status, progress FROM tasks WHERE id = '" + queued_cancelled + "'"),
            (Rows{{"cancelled", "0"}}));
  // The deleted running task's row is gone and was not written back by its job ending.
  EXPECT_TRUE(rows_of(db, "SELECT id FROM tasks WHERE id = '" + running_deleted + "'").empty());
  // The cancelled queued task never reached the remote service.
  std::string requests = http_request(fake.port(), "GET", "/_control/requests").body;
  // The fake service's request log must not contain the prompt of the task cancelled while queued,
  // but must contain one that ran.
  EXPECT_EQ(requests.find("queued then cancelled"), std::string::npos);
  EXPECT_NE(requests.find("to cancel"), std::string::npos);
}

TEST(Connection, UpdateConfigAnnouncesTheHintAndRewritesTheFileButNeverSendsTheKey) {
  TempDir dir;
  Service service(dir.path());
  const auto file = dir.path() / "配置.env";
  // The rewritten file is expected to hold the API_KEY line followed by this PORT line.
  const std::string port_line = "PORT=" + std::to_string(service.port()) + "\n";
  TwoPages pages = open_two_pages(service.port());

  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"new key", R"({"type":"update_config","api_key":"new-key-123456"})"},
      {"empty key keeps it", R"({"type":"update_config","api_key":""})"},
      {"absent key keeps it", R"({"type":"update_config"})"},
      {"null key keeps it", R"({"type":"update_config","api_key":null})"},
      {"a key with a line break is refused", R"({"type":"update_config","api_key":"evil\nPORT=1"})"},
      {"a key with a control character is refused", R"({"type":"update_config","api_key":"evil\u0001key"})"},
  };
  for (const Case& c : cases) {
    // Spoil the file, so that only a rewrite can restore its text and mode.
    if (std::filesystem::exists(file)) {
      std::ofstream(file, std::ios::trunc) << "API_KEY=stale\n";
      // Sets the mode to 0704 and the text to a stale key. Only a real rewrite can bring back the
      // exact text and mode 0600.
      std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::others_read);
    }
    pages.b->client().send_text(c.request);
    pages.b->send(get_prompts);  // answered only once the rewrite is done
    for (Page* page : {pages.a.get(), pages.b.get()}) {
      // The hint is ten asterisks followed by the key's last four characters, and it goes to both
      // pages.
      EXPECT_EQ(page->next_text(), R"({"type":"config","api_key_hint":"**********3456"})") << c.name;
      // Nothing other than the config message may come before the marker's list.
      EXPECT_TRUE(before_prompt_list(*page).empty()) << c.name;
    }
    EXPECT_EQ(read_file(file), "API_KEY=new-key-123456\n" + port_line) << c.name;
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << c.name;
  }

  Page later(service.port());
  auto start = later.starting();
  ASSERT_EQ(start.size(), 3u);
  // A page opened after the changes gets the current hint in its starting config.
  EXPECT_EQ(json::serialize(start[1]), R"({"type":"config","api_key_hint":"**********3456"})");

  std::size_t frames = 0;
  for (Page* page : {pages.a.get(), pages.b.get(), &later}) {
    for (const std::string& text : page->frames()) {
      ++frames;
      // No frame on any page may contain the key itself, only the masked hint.
      EXPECT_EQ(text.find("new-key"), std::string::npos) << text;
    }
  }
  // A lower bound of 25 frames, so the scan above cannot pass on logs that are nearly empty.
  EXPECT_GE(frames, 3u * 2 + 4 * 2 * 2 + 3u);
}

TEST(Connection, InvalidFramesAreDroppedAndTheNextRequestIsCarriedOut) {
  TempDir dir;
  FakeModelScope fake;
  Service service(dir.path(), {}, {{"MODELSCOPE_BASE_URL", fake.base_url()}});
  Page page(service.port());
  ASSERT_EQ(page.starting().size(), 3u);

  // Each of these would announce something if it were taken for a request.
  const std::vector<std::string> texts = {
      "save this prompt please",
      R"({"type":"Save_Prompt","prompt":"wrong case"})",
      R"({"type":"SAVE_PROMPT","prompt":"wrong case"})",
      R"({"prompt":"no type"})",
      R"({"type":"save_prompt"})",
      R"({"type":"save_prompt","prompt":7})",
      R"({"type":"add_task","prompt":"[never] no resolution"})",
      R"({"type":"add_task","prompt":"[never] string seed","resolution":"1k","seed":"7"})",
      R"({"type":"add_task","prompt":"[never] fraction seed","resolution":"1k","seed":1.5})",
      R"({"type":"get_task_list","page":-1})",
      R"({"type":"get_task_list","page":4294967296})",
      R"({"type":"save_prompt","prompt":"a"}{"type":"save_prompt","prompt":"b"})",
      R"({"type":"save_prompt","prompt":"stray"} x)",
      R"({"type":"save_prompt","prompt":"twice","prompt":"again"})",
      R"(["save_prompt"])",
      "",
  };
  for (const std::string& text : texts) page.client().send_text(text);
  // A binary frame is dropped even though its text is a valid request.
  page.client().send_binary(R"({"type":"save_prompt","prompt":"binary frame"})");
  page.client().send_ping();
  // An unknown extra member does not stop a valid request from being carried out.
  page.send({{"type", "get_prompts"}, {"extra", 1}});

  // The very first message must be the prompt_list, so none of the frames above produced an
  // announcement.
  auto answer = page.next();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json::serialize(*answer), R"({"type":"prompt_list","prompts":[]})");
  EXPECT_EQ(rows_of(dir.path() / "tasks.db", "SELECT count(*) FROM saved_prompts"), (Rows{{"0"}}));
  // Nothing was stored from any of the dropped frames.
  EXPECT_EQ(rows_of(dir.path() / "tasks.db", "SELECT count(*) FROM tasks"), (Rows{{"0"}}));
}

// A page on a WebSocket stream of its own: every message goes out as one single frame (the shared
// client splits large ones into fragments), and waiting for the service can time out.
class DirectPage {
 public:
  explicit DirectPage(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Allows answers of up to 64 MiB, above the 16 MiB frame sent in the large-frame test.
    ws_.read_message_max(64 * 1024 * 1024);
    // With auto-fragmentation off, each message goes out as one single frame.
    ws_.auto_fragment(false);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  void send_text(const std::string& text) {
    // Text opcode, so the service applies its checks for text frames, UTF-8 included.
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  // True when the service sent something or closed the connection within `limit`.
  bool readable_within(std::chrono::milliseconds limit) {
    pollfd ready{ws_.next_layer().native_handle(), POLLIN, 0};
    // A closed connection also makes the socket readable, so this is true for an answer and for a
    // close alike.
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
  }
  // The next message; nothing once the connection has ended.
  std::optional<std::string> read() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws_.read(buffer, ec);
    // Any read error, a close from the service included, is reported as the connection having
    // ended.
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

TEST(Connection, TextThatIsNotUtf8EndsTheConnectionButNotTheService) {
  TempDir dir;
  Service service(dir.path());
  DirectPage page(service.port());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(page.read().has_value());
  // The prompt holds bytes 0xFF and 0xFE, which can never appear in UTF-8, inside a text frame.
  page.send_text("{\"type\":\"save_prompt\",\"prompt\":\"\xFF\xFE\"}");
  ASSERT_TRUE(page.readable_within(5s)) << "the service neither answered nor ended the connection";
  auto answer = page.read();
  // The read must fail, meaning the service closed this connection instead of answering. The
  // message after << is built only when there is an answer to print.
  EXPECT_FALSE(answer.has_value()) << *answer;
  EXPECT_TRUE(service.process().running());
  EXPECT_EQ(rows_of(dir.path() / "tasks.db", "SELECT count(*) FROM saved_prompts"), (Rows{{"0"}}));

  // A fresh connection afterwards must work normally, so the bad frame ended only its own
  // connection.
  Page next(service.port());
  ASSERT_EQ(next.starting().size(), 3u);
  next.send(get_prompts);
  auto list = next.next();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(json::serialize(*list), R"({"type":"prompt_list","prompts":[]})");
}

TEST(Connection, AFrameOfAlmostSixteenMebibytesIsAccepted) {
  TempDir dir;
  Service service(dir.path());
  DirectPage page(service.port());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(page.read().has_value());

  const std::string head = R"({"type":"save_prompt","prompt":")";
  const std::string tail = R"("})";
  // 16 MiB minus 1 KiB, which is 16776192 bytes for the whole frame.
  const std::size_t frame_size = 16 * 1024 * 1024 - 1024;
  // The prompt takes whatever room the head and tail of the JSON leave, so the frame is exactly
  // frame_size bytes.
  std::string prompt(frame_size - head.size() - tail.size(), 'x');
  prompt.replace(0, 3, "大");  // three bytes of UTF-8, so the frame size stays exact
  std::string frame = head + prompt + tail;
  ASSERT_EQ(frame.size(), frame_size);
  page.send_text(frame);

  ASSERT_TRUE(page.readable_within(20s)) << "no answer to the large frame";
  auto answer = page.read();
  ASSERT_TRUE(answer.has_value()) << "the connection ended";
  json::object saved = json::parse(*answer).as_object();
  EXPECT_EQ(saved.at("type").as_string(), "prompt_saved");
  // EXPECT_TRUE on == avoids EXPECT_EQ printing two strings of about 16 MiB if it fails.
  EXPECT_TRUE(saved.at("prompt").at("prompt").as_string() == prompt);
  // Casting to BLOB makes length() count bytes rather than characters, so the three-byte character
  // is counted as three.
  EXPECT_EQ(rows_of(dir.path() / "tasks.db", "SELECT length(CAST(prompt AS BLOB)) FROM saved_prompts"),
            (Rows{{std::to_string(prompt.size())}}));
}

// New pages share one encoding of the starting list while page 1 stays the same, and the image route
// keeps decoded images; neither may show a page the history as it was before a change.
TEST(Connection, ANewPageStartsWithTheHistoryAsItIsNow) {
  TempDir dir;
  auto db = dir.path() / "tasks.db";
  exec_sql(db, tasks_schema());
  exec_sql(db,
           "INSERT INTO tasks (id, mode, prompt, resolution, seed, status, progress, image, created_at) VALUES"
           // C1's image makes every list here longer than 64 KiB (a frame with an eight-byte length).
           " ('C1', 'txt2img', 'one', '1k', 1, 'completed', 100,"
           "  'data:image/jpeg;base64,' || replace(hex(zeroblob(45000)), '00', 'QUJD'), 1000),"
           " ('C2', 'txt2img', 'two', '1k', 2, 'completed', 100, 'data:image/jpeg;base64,YmFy', 1001),"
           " ('C3', 'txt2img', 'three', '1k', 3, 'completed', 100, 'data:image/jpeg;base64,Zm9vYmFy', 1002);");
  FakeModelScope fake;
  Service service(dir.path(), {"-key", "test-key"}, {{"MODELSCOPE_BASE_URL", fake.base_url()}});

  // A fresh page's starting list must be the list as encoded for a request made right now.
  auto fresh_start = [&](const std::vector<std::string>& expected_ids) {
    Page page(service.port());
    auto start = page.next_text();
    EXPECT_TRUE(start.has_value());
    if (!start) return json::object();
    // Skips the config message and waits for stats, the last of the three starting messages.
    page.next_of_type("stats");
    page.client().send_text(R"({"type":"get_task_list","page":1})");
    auto answer = page.next_of_type("task_list");
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      // The starting list must be byte-identical to a page 1 answer made right now.
      // frames().back() is that answer.
      EXPECT_EQ(*start, page.frames().back());
    }
    json::object list = json::parse(*start).as_object();
    EXPECT_EQ(ids_of(list), expected_ids);
    EXPECT_EQ(list.at("total").as_int64(), static_cast<std::int64_t>(expected_ids.size()));
    return list;
  };
  auto image = [&](const std::string& id) { return http_request(service.port(), "GET", "/api/task_image/" + id); };

  TwoPages pages = open_two_pages(service.port());
  fresh_start({"C3", "C2", "C1"});
  // A second new page right away must get the same current list again.
  fresh_start({"C3", "C2", "C1"});
  // Asked twice, so a second request after the first answer must still give the same image.
  for (int i = 0; i < 2; ++i) {
    HttpResult kept = image("C2");
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, "bar");
  }

  pages.a->send(json::object{{"type", "delete_task"}, {"task_id", "C2"}});
  // Waiting for the announcement makes sure the deletion is done before the next page opens.
  ASSERT_TRUE(pages.a->next_of_type("task_deleted").has_value());
  // A page opened after the deletion must no longer list C2.
  fresh_start({"C3", "C1"});
  // The deleted task's image must no longer be served, even though it was requested and served
  // before.
  EXPECT_EQ(image("C2").status, 404) << "a deleted task's image is still served";
  EXPECT_EQ(image("C2").body, "not found");
  EXPECT_EQ(image("C3").body, "foobar");
  std::string abc;
  for (int i = 0; i < 45000; ++i) abc += "ABC";
  EXPECT_TRUE(image("C1").body == abc);

  pages.a->send(json::object{
      {"type", "add_task"}, {"prompt", "[polls=1] [img=5000] new"}, {"resolution", "1k"}, {"mode", "txt2img"}});
  auto added = pages.a->next_of_type("task_added");
  ASSERT_TRUE(added.has_value());
  const std::string id(added->at("task").at("id").as_string());
  std::optional<json::object> done;
  while (!done) {
    // Each wait allows 30 s. Processing updates are passed over until one reports completed.
    auto update = pages.a->next_of_type("task_updated", 30s);
    ASSERT_TRUE(update.has_value()) << "the task never completed";
    if (update->at("task").at("status").as_string() == "completed") done = update->at("task").as_object();
  }
  json::object list = fresh_start({id, "C3", "C1"});
  const json::object& listed = list.at("tasks").as_array().at(0).as_object();
  EXPECT_EQ(listed.at("status").as_string(), "completed");
  EXPECT_EQ(listed.at("progress").as_int64(), 100);
  // The newest entry of the starting list carries the same image as the completed announcement.
  EXPECT_EQ(listed.at("image"), done->at("image"));
  HttpResult made = image(id);
  EXPECT_EQ(made.status, 200);
  // The served body must start with the JPEG start-of-image bytes 0xFF 0xD8.
  EXPECT_EQ(made.body.substr(0, 2), "\xFF\xD8");
}

}  // namespace
}  // namespace lumaforge::testing
