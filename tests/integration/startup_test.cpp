// The real binary's start-up: console lines, exit codes, the files it leaves, and the listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "config/settings.hpp"
#include "support/clients.hpp"
#include "support/service_process.hpp"
#include "support/sqlite_fixture.hpp"

namespace lumaforge::testing {
namespace {

// Joins the name of every table in the SQLite file, sorted by name, each followed by a semicolon,
// so a schema check is one string comparison; a file holding tasks and saved_prompts gives
// "saved_prompts;tasks;".
std::string tables_of(const std::filesystem::path& db) {
  std::string names;
  for (const auto& row : query_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    names += row[0] + ";";
  return names;
}

// With no database present, -h still prints the loaded-count line before the usage text, exits 0,
// and leaves a created database behind.
TEST(Startup, HelpInAnEmptyDirectoryPrintsLoadedCountThenHelpAndCreatesTheDatabase) {
  TempDir dir;
  // The final true merges standard error into the captured output, so out() holds both streams in
  // the order they were written.
  ChildProcess run({service_binary(), {"-h"}, dir.path(), {}, true});
  ASSERT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(run.out(), "已加载 0 条历史任务\n" + usage_text(service_binary().string()) + "\n");
  // Both tables exist after a run that only printed help, so the schema is created during
  // start-up, before the arguments are acted on.
  EXPECT_EQ(tables_of(dir.path() / "tasks.db"), "saved_prompts;tasks;");
}

TEST(Startup, RemovesATemporaryConfigurationFileLeftByAKilledRewrite) {
  TempDir dir;
  // A name shaped like the temporary file left when a rewrite of the configuration file was killed
  // part-way: a leading dot, the configuration file's name, then a random suffix.
  const auto leftover = dir.path() / ".配置.env.Xy12Z9";
  {
    std::ofstream out(leftover);
    out << "API_KEY=replaced-key\n";
  }
  ChildProcess run({service_binary(), {"-h"}, dir.path(), {}, true});
  ASSERT_EQ(run.wait_exit(), 0);
  // Even a help-only run removes the leftover, so the cleanup is part of start-up and does not
  // wait for the listener.
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST(Startup, ArgumentErrorsGoToStandardErrorAfterTheLoadedCountAndOpenNoPort) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string program = service_binary().string();
  // An unknown flag gives its message, a blank line and the usage text; only the first unknown
  // flag is reported, and it wins over a later -h. A flag missing its value, or a -port that is
  // not a number or is out of range like 70000, gets a single line without the usage text.
  const std::vector<Case> cases = {
      {{"-x"}, "未知参数: -x\n\n" + usage_text(program)},
      {{"--help"}, "未知参数: --help\n\n" + usage_text(program)},
      {{"-x", "-h"}, "未知参数: -x\n\n" + usage_text(program)},
      {{"-key"}, "参数 -key 缺少值"},
      {{"-port"}, "参数 -port 缺少值"},
      {{"-port", "abc"}, "参数 -port 必须为数字"},
      {{"-port", "70000"}, "参数 -port 必须为数字"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Each case gets a fresh directory, so the database check below sees only the file this run
    // created.
    ChildProcess run({service_binary(), c.args, dir.path(), {}, true});
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0) << c.args[0];
    // Merged output keeps the write order: the loaded-count line first, then the error.
    EXPECT_EQ(run.out(), "已加载 0 条历史任务\n" + c.message + "\n") << c.args[0];
    // The database is created even when argument parsing fails, which matches the loaded-count
    // line coming first.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "tasks.db"));
  }
}

TEST(Startup, HelpStopsBeforeTheListener) {
  TempDir dir;
  // Here the streams are kept apart, so err() being empty proves help writes nothing to standard
  // error; -h is acted on before the -x after it is examined.
  ChildProcess run({service_binary(), {"-h", "-x"}, dir.path(), {}, false});
  ASSERT_EQ(run.wait_exit(), 0);
  // The listener's start-up line never appears, so the process stops before opening its port.
  EXPECT_EQ(run.out().find("服务启动"), std::string::npos);
  EXPECT_EQ(run.err(), "");
}

TEST(Startup, APortInUseEndsAfterTheLoadedCountLine) {
  TempDir dir;
  // Binds a listening socket to port 0 on every address so the kernel picks a free port, then
  // reads the chosen port back; the service is then pointed at that occupied port.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin_port));

  ChildProcess run({service_binary(), {"-port", port}, dir.path(), {}, false});
  // The blocker stays open until the service has exited, so the port is busy for the whole run.
  auto status = run.wait_exit();
  ::close(blocker);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  // Only the loaded-count line reaches standard output; the bind failure goes to standard error
  // and the start-up line is never printed.
  EXPECT_EQ(run.out(), "已加载 0 条历史任务\n");
  EXPECT_FALSE(run.err().empty());
}

TEST(Startup, ServesOnEveryIpv4AddressWithTheConfiguredPortAndKey) {
  TempDir dir;
  std::uint16_t port = free_port();
  {
    std::ofstream config(dir.path() / "配置.env");
    // The file uses CRLF line endings, a comment line and spaces around an equals sign; the key
    // and port still have to take effect.
    config << "# settings\r\nAPI_KEY = secret-key-1234\r\nPORT=" << port << "\r\n";
  }
  // No -key or -port is given, so both values can only come from the file.
  ChildProcess run({service_binary(), {}, dir.path(), {}, false});
  ASSERT_TRUE(run.wait_for_output("服务启动: "));
  // The announced URL names localhost even though the listener binds the wildcard address.
  EXPECT_EQ(run.out(), "已加载 0 条历史任务\n服务启动: http://localhost:" + std::to_string(port) + "\n");
  // 127.0.0.2 reaches the listener only when it is bound to the wildcard address.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.2"), port}, ec);
  EXPECT_FALSE(ec) << ec.message();

  WsClient page(port);
  auto start = page.starting_messages();
  // The second starting message carries the key hint: the 15-character key secret-key-1234 becomes
  // 11 asterisks followed by its last 4 characters.
  EXPECT_EQ(start[1].at("api_key_hint").as_string(), "***********1234");
}

TEST(Startup, StoredTasksLoadAsTheyWereAndUnfinishedOnesAreNotResumed) {
  TempDir dir;
  auto db = dir.path() / "tasks.db";
  exec_sql(db, tasks_schema());
  // Three rows with rising created_at and one each of completed, processing and queued, so both
  // ordering and resumption can be checked.
  exec_sql(db,
           "INSERT INTO tasks (id, mode, prompt, resolution, seed, status, progress, created_at) VALUES"
           "('01A', 'txt2img', 'first', '1k', 1, 'completed', 100, 100),"
           "('01B', 'txt2img', 'second', '2k', 2, 'processing', 37, 200),"
           "('01C', 'txt2img', 'third', '4k', 3, 'queued', 0, 300);");
  FakeModelScope fake;
  Service service(dir.path(), {}, {{"MODELSCOPE_BASE_URL", fake.base_url()}});
  // The first output line counts every stored row, unfinished ones included.
  EXPECT_EQ(service.process().out().substr(0, service.process().out().find('\n')), "已加载 3 条历史任务");

  WsClient page(service.port());
  auto list = page.starting_messages()[0];
  auto& tasks = list.at("tasks").as_array();
  ASSERT_EQ(tasks.size(), 3u);
  // 01C has the largest created_at, 300, so it comes first.
  EXPECT_EQ(tasks[0].at("id").as_string(), "01C");  // newest first
  // The processing row keeps its stored status and its progress of 37 rather than being reset.
  EXPECT_EQ(tasks[1].at("status").as_string(), "processing");
  EXPECT_EQ(tasks[1].at("progress").as_int64(), 37);

  // Longer than one progress tick and one poll pause: nothing may move.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_TRUE(page.drain(std::chrono::milliseconds(100)).empty());
  auto rows = query_rows(db, "SELECT id, status, progress FROM tasks ORDER BY id");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"01A", "completed", "100"}, {"01B", "processing", "37"}, {"01C", "queued", "0"}}));
  // The fake remote recorded no request, so neither the processing task nor the queued one was
  // submitted or polled.
  EXPECT_EQ(http_request(fake.port(), "GET", "/_control/requests").body, "[]");
}

TEST(Startup, DatabaseFailuresEndTheProcessWithTheirMessageAndChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string prefix;
  };
  // A directory, or a file of 4096 'x' bytes, in place of the database fails at open with the
  // initialisation prefix; a valid schema holding one row whose progress is text or whose status
  // is a blob fails during loading with the load prefix.
  const std::vector<Case> cases = {
      {"directory", [](const auto& dir) { std::filesystem::create_directory(dir / "tasks.db"); }, "数据库初始化失败: "},
      {"not a database",
       [](const auto& dir) { std::ofstream(dir / "tasks.db") << std::string(4096, 'x'); },
       "数据库初始化失败: "},
      {"text progress",
       [](const auto& dir) {
         exec_sql(dir / "tasks.db", tasks_schema());
         exec_sql(dir / "tasks.db",
                  "INSERT INTO tasks (id, mode, prompt, resolution, status, progress) "
                  "VALUES ('a', 'txt2img', 'p', '1k', 'queued', 'abc')");
       },
       "加载任务失败: "},
      {"blob status",
       [](const auto& dir) {
         exec_sql(dir / "tasks.db", tasks_schema());
         exec_sql(dir / "tasks.db",
                  "INSERT INTO tasks (id, mode, prompt, resolution, status) VALUES ('a', 'txt2img', 'p', '1k', x'00')");
       },
       "加载任务失败: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.prepare(dir.path());
    // Snapshot of the file's bytes before the run; for the directory case it stays empty and the
    // byte comparison below is skipped.
    std::string before = std::filesystem::is_regular_file(dir.path() / "tasks.db")
                             ? (std::stringstream() << std::ifstream(dir.path() / "tasks.db", std::ios::binary).rdbuf()).str()
                             : "";
    ChildProcess run({service_binary(), {}, dir.path(), {}, false});
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_NE(*status, 0) << c.name;
    // rfind starting at position 0 can only match at the start, so this checks that standard error
    // begins with the case's prefix.
    EXPECT_EQ(run.err().rfind(c.prefix, 0), 0u) << c.name << ": " << run.err();
    // Nothing at all reaches standard output, not even the loaded-count line, because each failure
    // comes before the count is printed.
    EXPECT_EQ(run.out(), "") << c.name;
    // For load failures the database opened, so the check is only that the single bad row is still
    // stored.
    if (c.prefix == "加载任务失败: ") {
      auto rows = query_rows(dir.path() / "tasks.db", "SELECT count(*) FROM tasks");
      EXPECT_EQ(rows[0][0], "1") << c.name;
    } else if (!before.empty()) {
      std::string after =
          (std::stringstream() << std::ifstream(dir.path() / "tasks.db", std::ios::binary).rdbuf()).str();
      EXPECT_EQ(after, before) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumaforge::testing
