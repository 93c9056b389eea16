#include "shell/startup.hpp"

#include <curl/curl.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/config_file.hpp"
#include "config/settings.hpp"
#include "engine/https_client.hpp"
#include "engine/modelscope_client.hpp"
#include "engine/worker.hpp"
#include "shell/origin_check.hpp"
#include "shell/routes.hpp"
#include "state/app_state.hpp"
#include "store/database.hpp"
#include "util/text.hpp"

namespace lumaforge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Console lines go out whole and at once, also into a pipe or a file.
void print_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int fail(const std::string& message) {
  print_line(stderr, message);
  return 1;
}

// The runtime: one io_context run by one thread per core. The start-up sequence itself runs on the
// main thread; everything it starts runs on these threads.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

int run_service(int argc, char** argv) {
  // A write to a connection the peer has closed must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Images pass through memory in multi-megabyte buffers (downloads, Base64, messages). A fixed mmap
  // threshold hands every such buffer back to the system when it is freed, instead of letting the
  // allocator's arenas keep them, so the service's memory does not creep up with every image made.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_ARENA_MAX, 4);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("HTTPS 客户端创建失败: curl_global_init failed");

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    return fail(std::string("Failed building the Runtime: ") + e.what());
  }

  OpenResult opened = open_database("tasks.db");
  if (!opened.db) return fail("数据库初始化失败: " + opened.error);
  Database db = std::move(*opened.db);

  LoadResult loaded = load_tasks(db);
  if (!loaded.tasks) return fail("加载任务失败: " + loaded.error);
  print_line(stdout, "已加载 " + std::to_string(loaded.tasks->order.size()) + " 条历史任务");

  auto job_queue = std::make_shared<JobQueue>(job_queue_capacity);

  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) {
    words.emplace_back(argv[i]);
    if (!is_valid_utf8(words.back())) return fail("命令行参数不是有效的 UTF-8: 第 " + std::to_string(i) + " 个参数");
  }

  remove_leftover_config_temps(config_file_name);
  FileSettings file = parse_config_file(read_config_file_text(config_file_name));
  CommandLineOutcome outcome = parse_command_line(words, file);
  if (std::holds_alternative<HelpRequested>(outcome)) {
    print_line(stdout, usage_text(words.empty() ? "lumaforge" : words.front()));
    return 0;
  }
  if (auto* error = std::get_if<ArgumentError>(&outcome)) return fail(error->message);
  ServiceConfig config = std::get<ServiceConfig>(std::move(outcome));

  auto broadcast = Broadcast::create(broadcast_capacity);

  std::shared_ptr<HttpsClient> client;
  try {
    client = std::make_shared<HttpsClient>();
  } catch (const std::exception& e) {
    return fail(std::string("HTTPS 客户端创建失败: ") + e.what());
  }

  auto state = std::make_shared<AppState>(broadcast, job_queue, client, std::move(db), std::move(loaded.tasks->table),
                                          std::move(loaded.tasks->order), config.api_key, config.port);

  auto settings = std::make_shared<const EngineSettings>(EngineSettings{modelscope_base_url_from_env(), {}});
  asio::co_spawn(runtime->io(), dispatcher(state, job_queue, settings), [](std::exception_ptr) {});

  auto policy = std::make_shared<const OriginPolicy>(origin_policy_from_environment());

  tcp::acceptor acceptor(runtime->io());
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::any(), config.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("绑定端口失败: " + ec.message());

  print_line(stdout, "服务启动: http://localhost:" + std::to_string(config.port));

  std::promise<boost::system::error_code> stopped;
  auto done = stopped.get_future();
  asio::co_spawn(runtime->io(), run_listener(acceptor, state, policy),
                 [&stopped](std::exception_ptr failure, boost::system::error_code result) {
                   if (failure) result = asio::error::operation_aborted;
                   stopped.set_value(result);
                 });
  boost::system::error_code result = done.get();
  // The process ends here without tearing down jobs or connections.
  std::fflush(stdout);
  print_line(stderr, "服务运行失败: " + result.message());
  std::_Exit(1);
}

}  // namespace lumaforge
