// The real binary killed with SIGKILL at random moments, while tasks generate, the key is rewritten
// and tasks are deleted: after every restart each task a page was told about is still there (unless
// its deletion was confirmed), in a state the database accepts, the database passes its integrity
// check and 配置.env holds one complete text. Also: hostile texts are kept byte for byte, and the
// API key shows up nowhere but in 配置.env.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/clients.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_fixture.hpp"

namespace lumaforge::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// Every file of the service's directory but 配置.env and the temporary files its rewrite uses.
std::string bytes_outside_config(const fs::path& dir) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "配置.env" || name.starts_with(".配置.env.")) continue;
    all += read_file(entry.path());
  }
  return all;
}

// Every key the test uses starts with this, and a hint never shows more than a key's last four
// characters: the prefix anywhere but in 配置.env is a leak.
constexpr std::string_view key_prefix = "sk-crash-";

// What the pages were told, over every run of the service.
struct Ledger {
  std::mutex mutex;
  std::set<std::string> added;        // ids announced by "task_added"
  std::set<std::string> delete_sent;  // ids a "delete_task" was sent for
  std::set<std::string> deleted;      // ids announced by "task_deleted"
  std::vector<std::string> keys;      // every key ever sent
  std::size_t frames = 0;
  std::vector<std::string> leaks;     // frames that carried a key
};

enum class Take { frame, timeout, closed };

// Reads one frame and records what it announces and whether it carries a key.
Take take_frame(WsClient& page, Ledger& ledger, std::chrono::milliseconds limit) {
  auto text = page.next_text(limit);
  if (!text) return page.closed() ? Take::closed : Take::timeout;
  json::object message = json::parse(*text).as_object();
  std::lock_guard guard(ledger.mutex);
  ++ledger.frames;
  if (text->find(key_prefix) != std::string::npos) ledger.leaks.push_back(text->substr(0, 300));
  const std::string type(message.at("type").as_string());
  if (type == "task_added") ledger.added.insert(std::string(message.at("task").at("id").as_string()));
  if (type == "task_deleted") ledger.deleted.insert(std::string(message.at("task_id").as_string()));
  return Take::frame;
}

// Sends a random stream of requests until the connection breaks: new tasks (quick, large-image,
// failing and slower ones, so that generations finish every few seconds), key changes, deletes and
// cancels of known tasks, saved prompts.
void drive(WsClient& page, Ledger& ledger, std::mt19937& rng, int run) {
  const std::vector<std::string> prompts = {"[polls=1] crash", "[polls=1] [img=300000] crash large",
                                            "[fail] crash", "[polls=2] crash"};
  try {
    for (int n = 0;; ++n) {
      const unsigned choice = rng() % 10;
      json::object request;
      std::string known;
      {
        std::lock_guard guard(ledger.mutex);
        if (!ledger.added.empty()) {
          auto it = ledger.added.begin();
          std::advance(it, rng() % ledger.added.size());
          known = *it;
        }
      }
      if (choice < 4) {
        request = {{"type", "add_task"}, {"prompt", prompts[rng() % prompts.size()]}, {"resolution", "1k"}};
      } else if (choice < 6) {
        std::string key = std::string(key_prefix) + std::to_string(run) + "-" + std::to_string(n) + "-" + std::to_string(rng());
        {
          std::lock_guard guard(ledger.mutex);
          ledger.keys.push_back(key);
        }
        request = {{"type", "update_config"}, {"api_key", key}};
      } else if (choice < 8 && !known.empty()) {
        {
          std::lock_guard guard(ledger.mutex);
          ledger.delete_sent.insert(known);
        }
        request = {{"type", "delete_task"}, {"task_id", known}};
      } else if (choice < 9 && !known.empty()) {
        request = {{"type", "cancel_task"}, {"task_id", known}};
      } else {
        request = {{"type", "save_prompt"}, {"prompt", "crash prompt " + std::to_string(n)}};
      }
      page.send_text(json::serialize(request));
      // Take what has arrived meanwhile, so that the next request may name a new task; the wait
      // paces the requests at about a hundred a second.
      Take taken;
      while ((taken = take_frame(page, ledger, 10ms)) == Take::frame) {
      }
      if (taken == Take::closed) return;
    }
  } catch (const std::exception&) {
    // The service was killed under a write.
  }
  while (take_frame(page, ledger, 50ms) == Take::frame) {
  }
}

// The database after a kill, read while the freshly started service holds it open.
void check_database(const fs::path& db, Ledger& ledger, std::size_t listed_total) {
  EXPECT_EQ(query_rows(db, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  const Rows rows = query_rows(db, "SELECT id, status, progress, image IS NOT NULL, error IS NOT NULL FROM tasks");
  EXPECT_EQ(rows.size(), listed_total) << "the restarted service lists another number of tasks than are stored";
  std::set<std::string> stored;
  for (const auto& row : rows) {
    stored.insert(row[0]);
    const std::string& status = row[1];
    const int progress = std::stoi(row[2]);
    const bool image = row[3] == "1";
    const bool error = row[4] == "1";
    EXPECT_TRUE(status == "queued" || status == "processing" || status == "completed" || status == "cancelled" ||
                status == "failed")
        << row[0] << " " << status;
    EXPECT_EQ(image, status == "completed") << row[0] << " " << status;
    EXPECT_EQ(error, status == "failed") << row[0] << " " << status;
    if (status == "completed") {
      EXPECT_EQ(progress, 100) << row[0];
    }
    if (status == "queued") {
      EXPECT_EQ(progress, 0) << row[0];
    }
    EXPECT_LE(progress, 100) << row[0];
  }
  std::lock_guard guard(ledger.mutex);
  for (const std::string& id : ledger.added) {
    if (ledger.deleted.contains(id)) {
      EXPECT_FALSE(stored.contains(id)) << "a task whose deletion was announced came back: " << id;
    } else if (!ledger.delete_sent.contains(id)) {
      EXPECT_TRUE(stored.contains(id)) << "an announced task was lost: " << id;
    }
  }
}

TEST(Crash, KillsAtRandomMomentsLoseNothingThePagesWereTold) {
  TempDir dir;
  FakeModelScope fake;
  const auto db = dir.path() / "tasks.db";
  const auto config = dir.path() / "配置.env";
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("random seed " + std::to_string(seed));
  Ledger ledger;
  const std::string first_key = std::string(key_prefix) + "first-" + std::to_string(rng());
  ledger.keys.push_back(first_key);
  std::set<std::string> config_texts;  // every complete text a rewrite may have left
  std::string outputs;
  constexpr int runs = 12;
  int kills = 0;

  for (int run = 0; run <= runs; ++run) {
    Service service(dir.path(), {"-key", first_key}, {{"MODELSCOPE_BASE_URL", fake.base_url()}});
    WsClient page(service.port());
    auto start = page.starting_messages();
    ASSERT_EQ(start.size(), 3u);
    check_database(db, ledger, static_cast<std::size_t>(start[0].at("total").as_int64()));
    if (run == runs) {
      outputs += service.process().out() + service.process().err();
      break;
    }
    {
      std::lock_guard guard(ledger.mutex);
      const std::string port_line = "PORT=" + std::to_string(service.port()) + "\n";
      for (const std::string& key : ledger.keys) config_texts.insert("API_KEY=" + key + "\n" + port_line);
    }

    // Kill at a random moment: early ones hit the requests, later ones also the generations, whose
    // results come 3 s after they start and every 3 s after that.
    const auto keys_before = ledger.keys.size();
    std::thread driver([&, driver_seed = rng()] {
      std::mt19937 driver_rng(driver_seed);
      drive(page, ledger, driver_rng, run);
    });
    const auto delay = std::chrono::milliseconds(100 + rng() % 7000);
    std::this_thread::sleep_for(delay);
    service.process().kill_now(SIGKILL);
    ASSERT_TRUE(service.process().wait_exit().has_value());
    ++kills;
    driver.join();
    outputs += service.process().out() + service.process().err();
    {
      // Keys sent in this run are only now known; the rewrite may have written any of them.
      std::lock_guard guard(ledger.mutex);
      const std::string port_line = "PORT=" + std::to_string(service.port()) + "\n";
      for (std::size_t k = keys_before; k < ledger.keys.size(); ++k)
        config_texts.insert("API_KEY=" + ledger.keys[k] + "\n" + port_line);
    }
    if (fs::exists(config)) {
      const std::string text = read_file(config);
      EXPECT_TRUE(config_texts.contains(text)) << "配置.env is partial or foreign after a kill: [" << text << "]";
      EXPECT_EQ(mode_of(config), fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  std::lock_guard guard(ledger.mutex);
  std::size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (!entry.path().filename().string().starts_with(".配置.env.")) continue;
    ++leftovers;
    EXPECT_EQ(mode_of(entry.path()), fs::perms::owner_read | fs::perms::owner_write);
  }
  const Rows statuses = query_rows(dir.path() / "tasks.db", "SELECT status, count(*) FROM tasks GROUP BY status");
  std::string by_status;
  for (const auto& row : statuses) by_status += " " + row[0] + " " + row[1];
  std::printf("[ crash ] %d kills, %zu tasks announced, %zu deletions sent, %zu announced, %zu keys, %zu frames, "
              "%zu temporary config files left by kills; stored:%s\n",
              kills, ledger.added.size(), ledger.delete_sent.size(), ledger.deleted.size(), ledger.keys.size(),
              ledger.frames, leftovers, by_status.c_str());
  EXPECT_FALSE(statuses.empty());
  EXPECT_GE(ledger.added.size(), 10u) << "too little happened between the kills to test anything";
  EXPECT_TRUE(ledger.leaks.empty()) << ledger.leaks.front();
  EXPECT_EQ(bytes_outside_config(dir.path()).find(key_prefix), std::string::npos) << "a key is in the service's files";
  EXPECT_EQ(outputs.find(key_prefix), std::string::npos) << "a key was printed";
}

// A page that records every frame it receives.
struct RecordingPage {
  explicit RecordingPage(std::uint16_t port) : client(port) {}
  std::optional<json::object> next_of_type(const std::string& type, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto text = client.next_text(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!text) return std::nullopt;
      frames.push_back(*text);
      json::object message = json::parse(*text).as_object();
      if (message.at("type").as_string() == type) return message;
    }
    return std::nullopt;
  }
  // What arrives before the answer to a "get_prompts" sent now.
  std::vector<json::object> before_prompt_list() {
    client.send_text(R"({"type":"get_prompts"})");
    std::vector<json::object> before;
    for (;;) {
      auto text = client.next_text(20s);
      if (!text) {
        ADD_FAILURE() << "no prompt_list";
        return before;
      }
      frames.push_back(*text);
      json::object message = json::parse(*text).as_object();
      if (message.at("type").as_string() == "prompt_list") return before;
      before.push_back(std::move(message));
    }
  }
  WsClient client;
  std::vector<std::string> frames;
};

TEST(Security, HostileTextsAreStoredAndReturnedByteForByte) {
  TempDir dir;
  FakeModelScope fake;
  const auto db = dir.path() / "tasks.db";
  const std::string key = "sk-security-" + std::to_string(std::random_device{}()) + "-secret";
  const std::map<std::string, std::string> env{{"MODELSCOPE_BASE_URL", fake.base_url()}};
  std::string megabyte;
  for (int i = 0; megabyte.size() < 1024 * 1024; ++i) megabyte += "行 " + std::to_string(i) + " \"q\" \\ '; ";
  const std::vector<std::string> texts = {
      "'); DROP TABLE tasks; --",
      "\" OR \"1\"=\"1",
      "' OR '1'='1",
      "../../../etc/passwd",
      std::string("nul\0inside\0", 11),
      "%00%2e%2e%2f",
      "<script>alert(1)</script>",
      "\x01\x1f\x7f\t\r\n control",
      "😀 中文 \u2028 \u2029 \xEF\xBB\xBF",
      "",
      megabyte,
  };

  std::map<std::string, std::string> task_of;  // text -> id
  std::map<std::string, std::string> prompt_of;
  std::vector<std::string> frames;
  {
    Service service(dir.path(), {"-key", key}, env);
    RecordingPage page(service.port());
    ASSERT_TRUE(page.next_of_type("stats").has_value());
    for (const std::string& text : texts) {
      const std::string shown = text.substr(0, 20);
      // "[never]" keeps the remote job running, so the stored row stays as added.
      page.client.send_text(json::serialize(json::object{
          {"type", "add_task"}, {"prompt", text + " [never]"}, {"resolution", text}, {"aspect_ratio", text}}));
      auto added = page.next_of_type("task_added");
      ASSERT_TRUE(added.has_value()) << shown;
      const json::object& task = added->at("task").as_object();
      EXPECT_EQ(task.at("prompt").as_string(), text + " [never]") << shown;
      EXPECT_EQ(task.at("resolution").as_string(), text) << shown;
      EXPECT_EQ(task.at("aspect_ratio").as_string(), text) << shown;
      const std::string id(task.at("id").as_string());
      task_of[text] = id;
      EXPECT_EQ(query_rows(db, "SELECT prompt, resolution, aspect_ratio FROM tasks WHERE id = '" + id + "'"),
                (Rows{{text + " [never]", text, text}}))
          << shown;

      page.client.send_text(json::serialize(json::object{{"type", "save_prompt"}, {"prompt", text}}));
      auto saved = page.next_of_type("prompt_saved");
      ASSERT_TRUE(saved.has_value()) << shown;
      EXPECT_EQ(saved->at("prompt").at("prompt").as_string(), text) << shown;
      const std::string prompt_id(saved->at("prompt").at("id").as_string());
      prompt_of[text] = prompt_id;
      EXPECT_EQ(query_rows(db, "SELECT prompt FROM saved_prompts WHERE id = '" + prompt_id + "'"), (Rows{{text}}))
          << shown;
    }

    // The same texts as ids: nothing matches them, nothing is changed, and the image route finds
    // nothing either.
    const Rows tasks_before = query_rows(db, "SELECT * FROM tasks ORDER BY id");
    ASSERT_EQ(tasks_before.front().size(), 12u);
    for (const std::string& text : texts) {
      if (text.size() > 1000) continue;
      const std::string shown = text.substr(0, 20);
      page.client.send_text(json::serialize(json::object{{"type", "cancel_task"}, {"task_id", text}}));
      page.client.send_text(json::serialize(json::object{{"type", "delete_task"}, {"task_id", text}}));
      for (const json::object& message : page.before_prompt_list()) {
        EXPECT_EQ(message.at("type").as_string(), "task_updated") << shown << ": " << json::serialize(message);
        EXPECT_EQ(message.at("task").at("status").as_string(), "processing") << shown;  // a tick
      }
      page.client.send_text(json::serialize(json::object{{"type", "delete_prompt"}, {"prompt_id", text}}));
      auto deleted = page.next_of_type("prompt_deleted");
      ASSERT_TRUE(deleted.has_value()) << shown;
      EXPECT_EQ(deleted->at("prompt_id").as_string(), text) << shown;
      if (!text.empty()) {
        const HttpResult image = http_request(service.port(), "GET", "/api/task_image/" + percent_encode(text));
        EXPECT_EQ(image.status, 404) << shown;
      }
    }
    EXPECT_EQ(http_request(service.port(), "GET", "/api/task_image/../../tasks.db").status, 404);
    EXPECT_EQ(http_request(service.port(), "GET", "/api/task_image/..%2F..%2Ftasks.db").status, 404);
    // Only the progress of the two running tasks may have moved meanwhile.
    const Rows tasks_after = query_rows(db, "SELECT * FROM tasks ORDER BY id");
    EXPECT_EQ(tasks_after.size(), texts.size());
    auto without_progress = [](Rows rows) {
      for (auto& row : rows) row.erase(row.begin() + 8);
      return rows;
    };
    EXPECT_EQ(without_progress(tasks_after), without_progress(tasks_before));
    EXPECT_EQ(query_rows(db, "SELECT count(*) FROM saved_prompts"), (Rows{{std::to_string(texts.size())}}));

    // Hostile keys are masked in the hint and written whole to 配置.env, owner-only.
    for (const std::string& hostile_key : {std::string("'); DROP TABLE tasks; --"), std::string("\" OR \"1\"=\"1")}) {
      page.client.send_text(json::serialize(json::object{{"type", "update_config"}, {"api_key", hostile_key}}));
      auto config = page.next_of_type("config");
      ASSERT_TRUE(config.has_value());
      const std::string hint(config->at("api_key_hint").as_string());
      EXPECT_EQ(hint, std::string(hostile_key.size() - 4, '*') + hostile_key.substr(hostile_key.size() - 4));
      page.before_prompt_list();  // the rewrite is done once the next request is answered
      EXPECT_EQ(read_file(dir.path() / "配置.env"),
                "API_KEY=" + hostile_key + "\nPORT=" + std::to_string(service.port()) + "\n");
      EXPECT_EQ(mode_of(dir.path() / "配置.env"), fs::perms::owner_read | fs::perms::owner_write);
    }
    page.client.send_text(json::serialize(json::object{{"type", "update_config"}, {"api_key", key}}));
    ASSERT_TRUE(page.next_of_type("config").has_value());
    page.before_prompt_list();
    frames = page.frames;
    EXPECT_EQ(service.process().out().find(key), std::string::npos);
    EXPECT_EQ(service.process().err().find(key), std::string::npos);
  }

  // After a restart the stored texts come back unchanged, through the task list and the prompts.
  Service service(dir.path(), {}, env);
  RecordingPage page(service.port());
  ASSERT_TRUE(page.next_of_type("stats").has_value());
  page.client.send_text(R"({"type":"get_prompts"})");
  auto prompts = page.next_of_type("prompt_list");
  ASSERT_TRUE(prompts.has_value());
  std::map<std::string, std::string> listed_prompts;
  for (const auto& p : prompts->at("prompts").as_array())
    listed_prompts[std::string(p.at("id").as_string())] = std::string(p.at("prompt").as_string());
  std::map<std::string, json::object> listed_tasks;
  const std::string& start_list = page.frames.front();
  const json::value start_value = json::parse(start_list);
  for (const auto& t : start_value.at("tasks").as_array())
    listed_tasks[std::string(t.at("id").as_string())] = t.as_object();
  for (const std::string& text : texts) {
    const std::string shown = text.substr(0, 20);
    ASSERT_TRUE(listed_tasks.contains(task_of[text])) << shown;
    const json::object& task = listed_tasks[task_of[text]];
    EXPECT_EQ(task.at("prompt").as_string(), text + " [never]") << shown;
    EXPECT_EQ(task.at("resolution").as_string(), text) << shown;
    EXPECT_EQ(task.at("aspect_ratio").as_string(), text) << shown;
    EXPECT_EQ(listed_prompts[prompt_of[text]], text) << shown;
  }
  // The key was written to 配置.env and to nothing else, and no page ever saw it.
  EXPECT_NE(read_file(dir.path() / "配置.env").find(key), std::string::npos);
  EXPECT_EQ(bytes_outside_config(dir.path()).find(key), std::string::npos);
  for (const std::string& frame : frames) EXPECT_EQ(frame.find(key), std::string::npos) << frame.substr(0, 200);
}

}  // namespace
}  // namespace lumaforge::testing
