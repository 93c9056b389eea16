/*
 * Gives the integration tests blocking clients for a running service: one-shot HTTP requests, a
 * WebSocket client, and a probe that only attempts the WebSocket handshake. Each HTTP call and
 * each probe makes its own io_context and connects to 127.0.0.1. The WebSocket client keeps its
 * io_context, stream and read state in a private Impl and turns asynchronous reads into
 * time-limited pulls. next_text is the single read path: next parses its text as a JSON object,
 * and next_of_type, drain and starting_messages are built on next. Response header names are
 * stored lower-cased, so lookups need no case folding.
 */
#include "support/clients.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <cctype>
#include <stdexcept>

namespace lumaforge::testing {

// Keeps letters, digits and - . _ ~ and writes every other byte as % plus two upper-case hex
// digits of its high and low nibble; a space becomes %20, and each byte of a multibyte UTF-8
// character is encoded on its own.
std::string percent_encode(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes above 127 non-negative, both for isalnum and for the
  // nibble shifts.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Lower-cases byte by byte; header names are compared through it because they are
// case-insensitive.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Splits milliseconds into the seconds and microseconds of SO_RCVTIMEO: 2500 ms gives 2 s and
// 500000 µs.
void set_read_timeout(tcp::socket& socket, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A header name repeated in the response keeps only its last value, since each assignment
// overwrites the map entry.
HttpResult to_result(const http::response<http::string_body>& response) {
  HttpResult result;
  result.status = static_cast<int>(response.result_int());
  for (const auto& field : response) result.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  result.body = response.body();
  return result;
}

}  // namespace

// Each call opens a fresh connection, sends one request with Connection: close and reads one whole
// response.
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  set_read_timeout(socket, std::chrono::seconds(20));
  // 11 selects HTTP/1.1.
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  bool host_given = false;
  for (const auto& [name, value] : headers) {
    request.insert(name, value);
    // Notes whether the caller gave a Host header, compared case-insensitively, so the default one
    // is not added as well.
    host_given = host_given || lower(name) == "host";
  }
  // A method Beast does not know is carried as its raw string.
  if (http::string_to_verb(method) == http::verb::unknown) request.method_string(method);
  if (!host_given) request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  request.body() = body;
  // With an empty body prepare_payload is skipped, so the request carries no framing header unless
  // the caller supplied one.
  if (!body.empty()) request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the body limit to 1 GiB so large image responses are read whole.
  parser.body_limit(1024ull * 1024 * 1024);
  // A HEAD response announces a length but carries no body; skip stops the parser from waiting for
  // one.
  if (method == "HEAD") parser.skip(true);
  http::read(socket, buffer, parser);
  return to_result(parser.get());
}

// Reads are asynchronous with one read kept pending across calls: a call that runs out of time leaves
// the read in flight and the next call waits for the same read, so a time-out never breaks the stream.
struct WsClient::Impl {
  // reading is true while an async_read is outstanding, done once its handler has run, result
  // holds that read's error, and closed is set by a failed read or by close().
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  bool reading = false;
  bool done = false;
  beast::error_code result;
  bool closed = false;
};

WsClient::WsClient(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& headers)
    : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->ws.read_message_max(1024ull * 1024 * 1024);
  std::string host = "127.0.0.1:" + std::to_string(port);
  for (const auto& [name, value] : headers) {
    if (lower(name) == "host") host = value;
  }
  // The headers are captured by value, so the decorator does not depend on the caller's vector
  // staying alive.
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) {
      if (lower(name) != "host") request.set(name, value);
    }
  }));
  impl_->ws.handshake(host, "/ws");
}

// Closes only the TCP socket, sending no close frame, and ignores any error.
WsClient::~WsClient() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

// Switches to binary for this one write and back to text, so later sends default to text again.
void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
  impl_->ws.text(true);
}

void WsClient::send_ping() { impl_->ws.ping({}); }

std::optional<std::string> WsClient::next_text(std::chrono::milliseconds limit) {
  Impl& impl = *impl_;
  if (impl.closed) return std::nullopt;
  // Starts a read only when none is pending; a read left over from an earlier time-out is reused.
  if (!impl.reading) {
    impl.reading = true;
    impl.done = false;
    impl.ws.async_read(impl.buffer, [&impl](beast::error_code ec, std::size_t) {
      impl.result = ec;
      impl.done = true;
    });
  }
  // run_for leaves the io_context stopped when it runs out of work or time; restart lets this call
  // run it again.
  impl.io.restart();
  impl.io.run_for(limit);
  // On a time-out reading stays true, so the next call waits on the same read.
  if (!impl.done) return std::nullopt;
  impl.reading = false;
  // Any read error, including the server closing, marks the client closed for good.
  if (impl.result) {
    impl.closed = true;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(impl.buffer.data());
  // Consumes the whole buffer so the next message starts from empty.
  impl.buffer.consume(impl.buffer.size());
  return text;
}

std::optional<boost::json::object> WsClient::next(std::chrono::milliseconds limit) {
  auto text = next_text(limit);
  if (!text) return std::nullopt;
  // Throws if the frame is not JSON or not a JSON object.
  return boost::json::parse(*text).as_object();
}

// Frames of other types are read and discarded, and every read shares a single deadline.
std::optional<boost::json::object> WsClient::next_of_type(const std::string& type, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = next(left);
    if (!message) return std::nullopt;
    if (message->at("type").as_string() == type) return message;
  }
}

// Collects until the window passes or a read ends; a frame still arriving when the window ends
// stays pending for the next call.
std::vector<boost::json::object> WsClient::drain(std::chrono::milliseconds window) {
  std::vector<boost::json::object> messages;
  auto end = std::chrono::steady_clock::now() + window;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto message = next(left);
    if (!message) break;
    messages.push_back(std::move(*message));
  }
  return messages;
}

// Reads exactly three frames with next's default limit and throws if any is missing; the tests use
// [0] for the task list and [1] for the frame with the key hint.
std::vector<boost::json::object> WsClient::starting_messages() {
  std::vector<boost::json::object> messages;
  for (int i = 0; i < 3; ++i) {
    auto message = next();
    if (!message) throw std::runtime_error("starting message missing");
    messages.push_back(std::move(*message));
  }
  return messages;
}

bool WsClient::closed() const { return impl_->closed; }

// Sends a normal close frame, ignoring errors, and marks the client closed so later reads return
// nothing at once.
void WsClient::close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
  impl_->closed = true;
}

// Makes one handshake attempt and returns the server's status, headers and body whether or not the
// upgrade succeeds; failures are kept in ec rather than thrown.
HttpResult try_websocket_handshake(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  set_read_timeout(ws.next_layer(), std::chrono::seconds(10));
  std::string host = "127.0.0.1:" + std::to_string(port);
  for (const auto& [name, value] : headers) {
    if (lower(name) == "host") host = value;
  }
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) {
      if (lower(name) != "host") request.set(name, value);
    }
  }));
  websocket::response_type response;
  beast::error_code ec;
  ws.handshake(response, host, "/ws", ec);
  HttpResult result;
  result.status = static_cast<int>(response.result_int());
  for (const auto& field : response) result.headers[lower(std::string(field.name_string()))] = std::string(field.value());
  result.body = response.body();
  return result;
}

}  // namespace lumaforge::testing
