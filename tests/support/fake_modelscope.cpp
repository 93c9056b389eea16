// A fake ModelScope API-Inference server for tests: the one stand-in for the remote service.
//
// Usage: fake_modelscope [port]   (port 0 or none: any free port)
// Listens on 127.0.0.1, prints "PORT <n>" on standard output, then serves until it is killed.
//
// Routes
//   POST /v1/images/generations   submit; answers {"task_id":"task-<n>","request_id":"req-<n>"}
//   GET  /v1/tasks/<id>           poll; answers {"task_status":...,"output_images":[...]}
//   GET  /images/<id>.jpg         the image of a task (a valid 8x8 grey baseline JPEG by default)
//   POST /_control/default        the body (marker text) becomes the default scenario
//   GET  /_control/requests       JSON array of every request so far: {"method","path","headers",
//                                 "body","connection"}; header names lower-cased, path as sent
//                                 (absolute-form when the request came through as a proxy request)
//   POST /_control/reset          forgets the recorded requests
// Control requests are not recorded. Connections are kept alive.
//
// Scenario markers, read from the submitted prompt; a prompt without any marker uses the default
// scenario's markers instead (initially none):
//   [polls=N]       the N-th poll answers SUCCEED (default 1); earlier polls PENDING, then RUNNING
//   [fail]          the final poll answers FAILED
//   [never]         every poll answers RUNNING
//   [empty]         SUCCEED with "output_images":[]
//   [absent]        SUCCEED without "output_images"
//   [null]          every poll answers SUCCEED with "output_images":null (an unreadable poll)
//   [submit=CODE]   the submit is refused with status CODE and the text body "refused CODE"
//   [notaskid]      the submit answers 200 without task_id
//   [poll500]       the first poll answers 500, later ones as usual ([poll500=all]: every poll)
//   [garbage]       the first poll answers 200 with a body that is not JSON, later ones as usual
//                   ([garbage=all]: every poll)
//   [reset=WHAT]    the request is answered by a TCP reset: WHAT is submit, poll (every poll) or image
//   [slow=MS]       the submit answer is delayed by MS milliseconds
//   [zero]          the image has zero bytes
//   [multi]         two image URLs; the second one answers 500
//   [img=BYTES]     the image is a valid JPEG of about BYTES bytes (padded with comment segments)
//   [hang]          the image request is never answered; the connection stays open
//   [truncate]      the image answer announces 1000 bytes, sends 10 and closes the connection
//   [redirect]      the image URL answers 302 to the real image
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "padded_jpeg.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

struct Scenario {
  bool any = false;  // at least one marker was given
  unsigned polls = 1;
  bool fail = false;
  bool never = false;
  bool empty = false;
  bool absent = false;
  bool null_images = false;
  bool no_task_id = false;
  bool poll500 = false;
  bool poll500_all = false;
  bool garbage = false;
  bool garbage_all = false;
  std::string reset;  // "submit", "poll" or "image": that request gets a TCP reset
  bool zero = false;
  bool multi = false;
  bool hang = false;
  bool truncate = false;
  bool redirect = false;
  std::optional<unsigned> submit_status;
  unsigned slow_ms = 0;
  std::optional<std::size_t> image_bytes;
};

unsigned long number(std::string_view text) {
  return std::strtoul(std::string(text).c_str(), nullptr, 10);
}

Scenario parse_markers(std::string_view text) {
  Scenario s;
  for (std::size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
    const std::size_t close = text.find(']', open);
    if (close == std::string_view::npos) break;
    const std::string_view marker = text.substr(open + 1, close - open - 1);
    const std::size_t equals = marker.find('=');
    const std::string_view name = marker.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : marker.substr(equals + 1);
    bool known = true;
    if (name == "polls")
      s.polls = static_cast<unsigned>(number(value));
    else if (name == "fail")
      s.fail = true;
    else if (name == "never")
      s.never = true;
    else if (name == "empty")
      s.empty = true;
    else if (name == "absent")
      s.absent = true;
    else if (name == "null")
      s.null_images = true;
    else if (name == "submit")
      s.submit_status = static_cast<unsigned>(number(value));
    else if (name == "notaskid")
      s.no_task_id = true;
    else if (name == "poll500")
      s.poll500 = true, s.poll500_all = value == "all";
    else if (name == "garbage")
      s.garbage = true, s.garbage_all = value == "all";
    else if (name == "reset")
      s.reset = value;
    else if (name == "slow")
      s.slow_ms = static_cast<unsigned>(number(value));
    else if (name == "zero")
      s.zero = true;
    else if (name == "multi")
      s.multi = true;
    else if (name == "img")
      s.image_bytes = number(value);
    else if (name == "hang")
      s.hang = true;
    else if (name == "truncate")
      s.truncate = true;
    else if (name == "redirect")
      s.redirect = true;
    else
      known = false;
    s.any = s.any || known;
  }
  return s;
}

// Each size is built once, so an image request is answered at once (benchmarks time the service,
// not the fake). Map nodes never move, so the reference stays valid.
const std::string& jpeg_of_size(std::size_t target) {
  static std::mutex mutex;
  static std::map<std::size_t, std::string> made;
  std::lock_guard guard(mutex);
  auto [it, inserted] = made.try_emplace(target);
  if (inserted) it->second = lumaforge::testing::padded_jpeg(target);
  return it->second;
}

struct RemoteTask {
  Scenario scenario;
  unsigned polls_seen = 0;
};

struct State {
  unsigned short port = 0;
  std::string default_markers;
  json::array requests;
  std::map<std::string, RemoteTask, std::less<>> tasks;
  unsigned next_task = 1;
  unsigned next_connection = 1;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The path of a target, without a query and without the scheme and authority of absolute-form.
std::string_view route_path(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) {
      const std::size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target.substr(0, target.find('?'));
}

void record(State& state, const Request& request, unsigned connection) {
  json::object headers;
  for (const auto& field : request.base()) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string value(field.value());
    if (auto* existing = headers.if_contains(name)) {
      existing->as_string().append(", ");
      existing->as_string().append(value);
    } else {
      headers[name] = value;
    }
  }
  state.requests.push_back(json::object{{"method", std::string(request.method_string())},
                                        {"path", std::string(request.target())},
                                        {"headers", std::move(headers)},
                                        {"body", request.body()},
                                        {"connection", connection}});
}

Response reply(const Request& request, http::status status, std::string_view content_type, std::string body) {
  Response response{status, request.version()};
  response.set(http::field::server, "fake-modelscope");
  response.set(http::field::content_type, content_type);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response json_reply(const Request& request, http::status status, const json::value& value) {
  return reply(request, status, "application/json", json::serialize(value));
}

std::string image_url(const State& state, std::string_view name) {
  return "http://127.0.0.1:" + std::to_string(state.port) + "/images/" + std::string(name);
}

// What to do after the handler: answer, answer nothing and hold the connection, or send raw bytes
// and close.
struct Outcome {
  Outcome(Response r) : response(std::move(r)) {}
  static Outcome hold() {
    Outcome outcome;
    outcome.hang = true;
    return outcome;
  }
  static Outcome raw(std::string bytes) {
    Outcome outcome;
    outcome.raw_then_close = std::move(bytes);
    return outcome;
  }
  static Outcome reset_connection() {
    Outcome outcome;
    outcome.reset = true;
    return outcome;
  }

  std::optional<Response> response;
  bool hang = false;
  bool reset = false;
  std::optional<std::string> raw_then_close;
  // Written right after `response`, whose head announces its length: a built image, sent without
  // a copy per request.
  const std::string* body_after_head = nullptr;

 private:
  Outcome() = default;
};

asio::awaitable<Outcome> handle_submit(State& state, const Request& request) {
  std::string prompt;
  json::error_code ec;
  const json::value body = json::parse(request.body(), ec);
  if (!ec && body.is_object()) {
    if (const auto* p = body.as_object().if_contains("prompt"); p && p->is_string()) prompt = p->as_string().c_str();
  }
  Scenario scenario = parse_markers(prompt);
  if (!scenario.any) scenario = parse_markers(state.default_markers);

  if (scenario.slow_ms > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(scenario.slow_ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (scenario.reset == "submit") co_return Outcome::reset_connection();
  if (scenario.submit_status) {
    const unsigned code = *scenario.submit_status;
    co_return Outcome{reply(request, static_cast<http::status>(code), "text/plain; charset=utf-8",
                            "refused " + std::to_string(code))};
  }
  const unsigned n = state.next_task++;
  if (scenario.no_task_id) {
    co_return Outcome{json_reply(request, http::status::ok, json::object{{"request_id", "req-" + std::to_string(n)}})};
  }
  const std::string id = "task-" + std::to_string(n);
  state.tasks[id] = RemoteTask{scenario};
  // Build the image now, so that its download is answered at once.
  if (!scenario.zero) jpeg_of_size(scenario.image_bytes.value_or(0));
  co_return Outcome{
      json_reply(request, http::status::ok, json::object{{"task_id", id}, {"request_id", "req-" + std::to_string(n)}})};
}

Outcome handle_poll(State& state, const Request& request, std::string_view id) {
  const auto found = state.tasks.find(id);
  if (found == state.tasks.end()) {
    return Outcome{json_reply(request, http::status::not_found, json::object{{"errors", "task not found"}})};
  }
  RemoteTask& task = found->second;
  const Scenario& s = task.scenario;
  const unsigned poll = ++task.polls_seen;
  if (s.reset == "poll") return Outcome::reset_connection();
  if (s.poll500 && (poll == 1 || s.poll500_all)) {
    return Outcome{reply(request, http::status::internal_server_error, "text/plain", "internal error")};
  }
  if (s.garbage && (poll == 1 || s.garbage_all)) return Outcome{reply(request, http::status::ok, "application/json", "<html>busy")};
  if (s.null_images) {
    return Outcome{
        json_reply(request, http::status::ok, json::object{{"task_status", "SUCCEED"}, {"output_images", nullptr}})};
  }
  if (s.never || poll < s.polls) {
    const char* status = poll == 1 ? "PENDING" : "RUNNING";
    return Outcome{
        json_reply(request, http::status::ok, json::object{{"task_status", status}, {"output_images", json::array{}}})};
  }
  if (s.fail) {
    return Outcome{json_reply(request, http::status::ok,
                              json::object{{"task_status", "FAILED"}, {"output_images", json::array{}}})};
  }
  json::object answer{{"task_status", "SUCCEED"}};
  if (s.empty) {
    answer["output_images"] = json::array{};
  } else if (!s.absent) {
    json::array images{image_url(state, std::string(id) + ".jpg")};
    if (s.multi) images.push_back(json::string(image_url(state, std::string(id) + "-2.jpg")));
    answer["output_images"] = std::move(images);
  }
  return Outcome{json_reply(request, http::status::ok, answer)};
}

Outcome handle_image(State& state, const Request& request, std::string_view name) {
  if (!name.ends_with(".jpg")) return Outcome{reply(request, http::status::not_found, "text/plain", "no such image")};
  std::string_view stem = name.substr(0, name.size() - 4);
  // "<id>.jpg" is the image; "<id>-2.jpg" and "<id>-final.jpg" are the [multi] and [redirect] extras.
  std::string_view variant;
  if (!state.tasks.contains(stem)) {
    const std::size_t dash = stem.rfind('-');
    if (dash != std::string_view::npos) {
      variant = stem.substr(dash + 1);
      stem = stem.substr(0, dash);
    }
  }
  const auto found = state.tasks.find(stem);
  if (found == state.tasks.end())
    return Outcome{reply(request, http::status::not_found, "text/plain", "no such image")};
  const Scenario& s = found->second.scenario;
  if (variant == "2") {
    return Outcome{reply(request, http::status::internal_server_error, "text/plain", "second image is not served")};
  }
  if (s.redirect && variant.empty()) {
    Response response = reply(request, http::status::found, "text/plain", "moved");
    response.set(http::field::location, "/images/" + std::string(stem) + "-final.jpg");
    return Outcome{std::move(response)};
  }
  if (s.hang) return Outcome::hold();
  if (s.reset == "image") return Outcome::reset_connection();
  if (s.truncate) {
    return Outcome::raw("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 1000\r\n\r\n0123456789");
  }
  if (s.zero) return Outcome{reply(request, http::status::ok, "image/jpeg", std::string())};
  const std::string& bytes = jpeg_of_size(s.image_bytes.value_or(0));
  Response head = reply(request, http::status::ok, "image/jpeg", std::string());
  head.content_length(bytes.size());
  Outcome outcome{std::move(head)};
  outcome.body_after_head = &bytes;
  return outcome;
}

asio::awaitable<Outcome> handle(State& state, const Request& request, unsigned connection) {
  const std::string_view path = route_path(request.target());
  const bool control = path.starts_with("/_control/");
  if (!control) record(state, request, connection);

  if (control) {
    if (path == "/_control/default" && request.method() == http::verb::post) {
      state.default_markers = request.body();
      co_return Outcome{reply(request, http::status::ok, "text/plain", "ok")};
    }
    if (path == "/_control/requests" && request.method() == http::verb::get) {
      co_return Outcome{json_reply(request, http::status::ok, state.requests)};
    }
    if (path == "/_control/reset" && request.method() == http::verb::post) {
      state.requests.clear();
      co_return Outcome{reply(request, http::status::ok, "text/plain", "ok")};
    }
  } else if (path == "/v1/images/generations" && request.method() == http::verb::post) {
    co_return co_await handle_submit(state, request);
  } else if (path.starts_with("/v1/tasks/") && request.method() == http::verb::get) {
    co_return handle_poll(state, request, path.substr(10));
  } else if (path.starts_with("/images/") && request.method() == http::verb::get) {
    co_return handle_image(state, request, path.substr(8));
  }
  co_return Outcome{reply(request, http::status::not_found, "text/plain", "not found")};
}

asio::awaitable<void> serve(tcp::socket socket, State& state) {
  const unsigned connection = state.next_connection++;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{1} << 30);
    auto [read_error, read_size] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) break;
    const Request request = parser.release();
    Outcome outcome = co_await handle(state, request, connection);
    if (outcome.hang) {
      // Hold the connection, unanswered, until the client gives up.
      char sink[1024];
      for (;;) {
        auto [ec, n] =
            co_await stream.socket().async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      break;
    }
    if (outcome.reset) {
      // A zero linger time makes close() send a reset instead of an orderly shutdown.
      beast::error_code ignored;
      stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
      stream.socket().close(ignored);
      co_return;
    }
    if (outcome.raw_then_close) {
      co_await asio::async_write(stream.socket(), asio::buffer(*outcome.raw_then_close),
                                 asio::as_tuple(asio::use_awaitable));
      break;
    }
    const bool keep_alive = outcome.response->keep_alive();
    auto [write_error, written] =
        co_await http::async_write(stream, *outcome.response, asio::as_tuple(asio::use_awaitable));
    if (write_error) break;
    if (outcome.body_after_head) {
      auto [body_error, body_written] = co_await asio::async_write(
          stream.socket(), asio::buffer(*outcome.body_after_head), asio::as_tuple(asio::use_awaitable));
      if (body_error) break;
    }
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> listen(tcp::acceptor acceptor, State& state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), state), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const unsigned long requested = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  if (requested > 65535) {
    std::fprintf(stderr, "fake_modelscope: bad port %s\n", argv[1]);
    return 2;
  }
  try {
    asio::io_context io{1};
    tcp::acceptor acceptor(
        io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(requested)));
    State state;
    state.port = acceptor.local_endpoint().port();
    std::printf("PORT %u\n", static_cast<unsigned>(state.port));
    std::fflush(stdout);
    asio::co_spawn(io, listen(std::move(acceptor), state), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_modelscope: %s\n", e.what());
    return 1;
  }
  return 0;
}
