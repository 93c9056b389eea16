#include "shell/routes.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "realtime/connection.hpp"
#include "shell/origin_check.hpp"
#include "shell/router.hpp"
#include "state/app_state.hpp"
#include "store/queries.hpp"
#include "util/base64.hpp"
#include "util/memory_file.hpp"

namespace lumaforge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
constexpr auto idle_limit = std::chrono::seconds(60);
constexpr std::string_view text_plain = "text/plain; charset=utf-8";
constexpr std::string_view immutable = "public, max-age=31536000, immutable";

using Request = http::request<http::string_body>;

// Buffers that live as long as the HTTP connection, so images read for it reuse their memory.
struct SessionBuffers {
  std::string stored;
  std::string decoded;
};

// Puts the head of a response into `out`: status line, then content type, the extra field,
// Connection where needed and the length, in that order. It is put together here rather than by
// Beast's serializer: these responses are always the same few fields, and the page route answers
// tens of thousands of requests a second. Returns the length of the head.
std::size_t format_head(std::array<char, 512>& out, const Request& request, http::status status,
                        std::string_view content_type, std::size_t body_size, http::field extra_field,
                        std::string_view extra_value) {
  const unsigned version = request.version();
  std::size_t used = 0;
  auto add = [&](std::string_view piece) {
    std::size_t n = std::min(piece.size(), out.size() - used);
    std::memcpy(out.data() + used, piece.data(), n);
    used += n;
  };
  char number[24];
  auto decimal = [&](std::size_t value) {
    auto end = std::to_chars(number, number + sizeof number, value).ptr;
    return std::string_view(number, static_cast<std::size_t>(end - number));
  };
  add(version < 11 ? "HTTP/1.0 " : "HTTP/1.1 ");
  add(decimal(static_cast<unsigned>(status)));
  add(" ");
  add(http::obsolete_reason(status));
  add("\r\n");
  auto field = [&](http::field name, std::string_view value) {
    add(http::to_string(name));
    add(": ");
    add(value);
    add("\r\n");
  };
  if (!content_type.empty()) field(http::field::content_type, content_type);
  if (extra_field != http::field::unknown) field(extra_field, extra_value);
  // HTTP/1.1 is persistent unless closed; HTTP/1.0 only when asked for.
  const bool keep_alive = request.keep_alive();
  if (version >= 11 && !keep_alive) field(http::field::connection, "close");
  if (version < 11 && keep_alive) field(http::field::connection, "keep-alive");
  field(http::field::content_length, decimal(body_size));
  add("\r\n");
  return used;
}

// Writes a response whose body is `body` (not copied); HEAD gets the same headers and no body.
awaitable<bool> write_response(beast::tcp_stream& stream, const Request& request, http::status status,
                               std::string_view content_type, std::string_view body,
                               http::field extra_field = http::field::unknown, std::string_view extra_value = {}) {
  std::array<char, 512> head;
  const std::size_t head_size =
      format_head(head, request, status, content_type, body.size(), extra_field, extra_value);
  const bool head_only = request.method() == http::verb::head;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head_size),
                                            asio::buffer(body.data(), head_only ? 0 : body.size())};
  stream.expires_after(idle_limit);
  auto [ec, n] = co_await asio::async_write(stream, buffers, no_throw);
  (void)n;
  co_return !ec;
}

// Waits until the socket can take more bytes; false after the idle limit or on an error.
awaitable<bool> wait_writable(tcp::socket& socket) {
  asio::steady_timer limit(socket.get_executor(), idle_limit);
  // The two waits are named values: GCC 12 mishandles temporaries inside a co_await operand.
  auto room = socket.async_wait(tcp::socket::wait_write, asio::use_awaitable);
  auto expiry = limit.async_wait(asio::use_awaitable);
  auto first = std::move(room) || std::move(expiry);
  try {
    auto which = co_await std::move(first);
    co_return which.index() == 0;
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

// Writes a response whose body is the content of `file`, with sendfile: the kernel hands the
// file's pages to the socket without a copy through this process. HEAD gets the headers only.
awaitable<bool> write_file_response(beast::tcp_stream& stream, const Request& request, http::status status,
                                    std::string_view content_type, const MemoryFile& file,
                                    http::field extra_field = http::field::unknown,
                                    std::string_view extra_value = {}) {
  std::array<char, 512> head;
  const std::size_t head_size =
      format_head(head, request, status, content_type, file.size(), extra_field, extra_value);
  stream.expires_after(idle_limit);
  if (request.method() == http::verb::head || file.size() == 0) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head.data(), head_size), no_throw);
    (void)n;
    co_return !ec;
  }
  tcp::socket& socket = stream.socket();
  boost::system::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  const int fd = socket.native_handle();
  // The head goes first, marked as followed by more, so it leaves in one packet with the body.
  std::size_t sent = 0;
  for (;;) {
    const ssize_t n = ::send(fd, head.data(), head_size, MSG_MORE | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) sent = static_cast<std::size_t>(n);
    break;
  }
  if (sent < head_size) {
    auto [write_ec, n] = co_await asio::async_write(stream, asio::buffer(head.data() + sent, head_size - sent), no_throw);
    (void)n;
    if (write_ec) co_return false;
  }
  off_t offset = 0;
  const auto size = static_cast<off_t>(file.size());
  while (offset < size) {
    const ssize_t n = ::sendfile(fd, file.fd(), &offset, static_cast<std::size_t>(size - offset));
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await wait_writable(socket)) co_return false;
      continue;
    }
    co_return false;  // a failed connection, or the file ended early
  }
  co_return true;
}

// The built-in page in a memory file, made on first use; null when memory files are not available,
// and the page is then written from its text.
const MemoryFile* page_file() {
  static const std::shared_ptr<const MemoryFile> file = MemoryFile::create("lumaforge-page", page_text());
  return file.get();
}

awaitable<bool> serve_task_image(beast::tcp_stream& stream, const Request& request, AppState& state,
                                 const std::string& id, SessionBuffers& buffers) {
  std::shared_ptr<const MemoryFile> image = state.images.find(id);
  if (!image) {
    bool found = false;
    std::uint64_t generation = 0;
    {
      // Only the lookup runs under db; the text is decoded after the lock is released, so image
      // requests decode in parallel and never hold up other database users.
      auto db_lock = co_await state.db.mutex.lock();
      generation = state.images.generation();
      found = task_image_into(state.db.value, id, buffers.stored);
    }
    if (found) {
      std::string_view text = buffers.stored;
      auto comma = text.find(',');
      found = false;
      if (comma != std::string_view::npos) {
        std::string_view piece = text.substr(comma + 1);
        piece = piece.substr(0, piece.find(','));
        found = base64_decode_strict(piece, buffers.decoded);
      }
    }
    // Very large image texts are not kept for the life of the connection.
    if (buffers.stored.capacity() > 16 * 1024 * 1024) buffers.stored = std::string();
    if (!found) co_return co_await write_response(stream, request, http::status::not_found, text_plain, "not found");
    image = MemoryFile::create("lumaforge-image", buffers.decoded);
    if (image) {
      state.images.insert(id, image, generation);
    } else {
      bool ok = co_await write_response(stream, request, http::status::ok, "image/jpeg", buffers.decoded,
                                        http::field::cache_control, immutable);
      co_return ok;
    }
    // Very large decoded images are not kept either.
    if (buffers.decoded.capacity() > 16 * 1024 * 1024) buffers.decoded = std::string();
  }
  co_return co_await write_file_response(stream, request, http::status::ok, "image/jpeg", *image,
                                         http::field::cache_control, immutable);
}

bool header_has_token(const Request& request, http::field field, std::string_view token) {
  for (auto it = request.find(field); it != request.end() && it->name() == field; ++it) {
    for (const auto& item : http::token_list{it->value()}) {
      if (beast::iequals(item, token)) return true;
    }
  }
  return false;
}

// The handshake checks in their fixed order; an empty text means the upgrade may go on.
std::pair<http::status, std::string_view> handshake_failure(const Request& request) {
  if (request.method() != http::verb::get) return {http::status::method_not_allowed, "Request method must be `GET`"};
  if (!header_has_token(request, http::field::connection, "upgrade"))
    return {http::status::bad_request, "Connection header did not include 'upgrade'"};
  if (!header_has_token(request, http::field::upgrade, "websocket"))
    return {http::status::bad_request, "`Upgrade` header did not include 'websocket'"};
  auto version = request.find(http::field::sec_websocket_version);
  if (version == request.end() || version->value() != "13")
    return {http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'"};
  if (request.find(http::field::sec_websocket_key) == request.end())
    return {http::status::bad_request, "`Sec-WebSocket-Key` header missing"};
  return {http::status::ok, {}};
}

}  // namespace

awaitable<void> run_http_session(tcp::socket socket, std::shared_ptr<AppState> state,
                                 std::shared_ptr<const OriginPolicy> policy) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  SessionBuffers buffers;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1024 * 1024);
    stream.expires_after(idle_limit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, no_throw);
    (void)n;
    if (ec) break;
    Request request = parser.release();
    RouteMatch match = match_route(request.method_string(), request.target());
    bool ok = true;
    switch (match.kind) {
      case RouteMatch::Kind::not_found:
        ok = co_await write_response(stream, request, http::status::not_found, {}, {});
        break;
      case RouteMatch::Kind::method_not_allowed:
        ok = co_await write_response(stream, request, http::status::method_not_allowed, {}, {},
                                     http::field::allow, "GET,HEAD");
        break;
      case RouteMatch::Kind::bad_parameter:
        ok = co_await write_response(stream, request, http::status::bad_request, text_plain, match.error);
        break;
      case RouteMatch::Kind::found:
        if (match.route == Route::index) {
          if (const MemoryFile* page = page_file()) {
            ok = co_await write_file_response(stream, request, http::status::ok, "text/html; charset=utf-8", *page);
          } else {
            ok = co_await write_response(stream, request, http::status::ok, "text/html; charset=utf-8", page_text());
          }
        } else if (match.route == Route::task_image) {
          ok = co_await serve_task_image(stream, request, *state, match.parameter, buffers);
        } else {
          auto [status, failure] = handshake_failure(request);
          if (!failure.empty()) {
            ok = co_await write_response(stream, request, status, text_plain, failure);
            break;
          }
          std::optional<std::string_view> origin;
          if (auto it = request.find(http::field::origin); it != request.end()) origin = it->value();
          if (!websocket_origin_allowed(*policy, origin, request[http::field::host])) {
            ok = co_await write_response(stream, request, http::status::forbidden, text_plain,
                                         "Forbidden: cross-origin WebSocket request");
            break;
          }
          stream.expires_never();
          auto ws = std::make_shared<WebSocket>(std::move(stream));
          configure_websocket(*ws);
          auto [accept_ec] = co_await ws->async_accept(request, no_throw);
          if (accept_ec) co_return;
          co_await run_connection(std::move(ws), std::move(state));
          co_return;
        }
        break;
    }
    if (!ok || !request.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<boost::system::error_code> run_listener(tcp::acceptor& acceptor, std::shared_ptr<AppState> state,
                                                  std::shared_ptr<const OriginPolicy> policy) {
  auto io = acceptor.get_executor();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), no_throw);
    if (ec) {
      // Running out of descriptors or a connection reset before accept is transient: keep serving.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == boost::system::errc::too_many_files_open) {
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(no_throw);
        continue;
      }
      co_return ec;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_http_session(std::move(socket), state, policy), [](std::exception_ptr) {});
  }
}

}  // namespace lumaforge
