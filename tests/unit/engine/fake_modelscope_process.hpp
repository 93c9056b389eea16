// Runs the fake ModelScope server (tests/support/fake_modelscope.cpp) as a child process for one
// test, and talks to its control API with a plain synchronous Beast client.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumaforge::testing {

class FakeModelScope {
 public:
  FakeModelScope() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The fake must not outlive a test process that dies early.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(FAKE_MODELSCOPE_PATH, FAKE_MODELSCOPE_PATH, "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    read_port(fds[0]);
    close(fds[0]);
  }

  ~FakeModelScope() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  FakeModelScope(const FakeModelScope&) = delete;
  FakeModelScope& operator=(const FakeModelScope&) = delete;

  unsigned short port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Every recorded (non-control) request so far.
  boost::json::array requests() const {
    return boost::json::parse(control(boost::beast::http::verb::get, "/_control/requests", "")).as_array();
  }

  // The recorded requests whose path starts with `prefix`.
  boost::json::array requests_to(std::string_view prefix) const {
    boost::json::array matching;
    for (const auto& request : requests()) {
      const auto& path = request.at("path").as_string();
      if (std::string_view(path.data(), path.size()).starts_with(prefix)) matching.push_back(request);
    }
    return matching;
  }

  void set_default(std::string_view markers) const {
    control(boost::beast::http::verb::post, "/_control/default", markers);
  }
  void reset() const { control(boost::beast::http::verb::post, "/_control/reset", ""); }

  // GET of any path on the fake (for example an image), returning the body.
  std::string get(std::string_view path) const { return control(boost::beast::http::verb::get, path, ""); }

 private:
  void read_port(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("fake_modelscope did not report its port");
      }
      char buffer[64];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("fake_modelscope exited before reporting its port");
      line.append(buffer, static_cast<std::size_t>(n));
    }
    if (!line.starts_with("PORT ")) throw std::runtime_error("unexpected fake_modelscope output: " + line);
    port_ = static_cast<unsigned short>(std::stoul(line.substr(5)));
  }

  std::string control(boost::beast::http::verb method, std::string_view target, std::string_view body) const {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port_));
    http::request<http::string_body> request{method, std::string(target), 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = std::string(body);
    request.prepare_payload();
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{1} << 30);
    http::read(stream, buffer, parser);
    boost::beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    return parser.get().body();
  }

  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// The value of a recorded request's header (names are recorded in lower case), or nothing.
inline std::optional<std::string> header_of(const boost::json::value& request, std::string_view name) {
  const auto* value = request.at("headers").as_object().if_contains(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value->as_string().c_str());
}

// Runs `task` on `io` (on the calling thread) and returns its result; throws when it does not finish
// within a minute.
template <typename T>
T run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run_for(std::chrono::seconds(60));
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish");
  }
  return future.get();
}

inline std::string text_of(const boost::json::value& request, std::string_view member) {
  return std::string(request.at(member).as_string().c_str());
}

}  // namespace lumaforge::testing
