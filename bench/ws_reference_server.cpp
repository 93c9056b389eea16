// The reference for the first-message figure: a minimal Beast WebSocket server that answers every
// connection with one prepared text frame of a given size, then reads until the client goes away.
// The frame is built once at start, so a connection costs only the handshake and the write.
//
// Usage: ws_reference_server <size in bytes>
// Listens on 127.0.0.1 (any free port), prints "PORT <n>" on standard output and serves until killed.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// A JSON text of exactly `size` bytes (at least the fixed part) shaped like a task list.
std::string prepared_text(std::size_t size) {
  const std::string open = R"({"type":"task_list","tasks":[],"total":0,"page":1,"pad":")";
  const std::string close = "\"}";
  std::string text = open;
  if (size > open.size() + close.size()) text.append(size - open.size() - close.size(), 'A');
  return text + close;
}

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const std::string> frame) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  ws.auto_fragment(false);
  ws.text(true);
  auto [accept_error] = co_await ws.async_accept(no_throw);
  if (accept_error) co_return;
  auto [write_error, written] = co_await ws.async_write(asio::buffer(*frame), no_throw);
  (void)written;
  if (write_error) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [read_error, read] = co_await ws.async_read(buffer, no_throw);
    (void)read;
    if (read_error) break;
  }
}

asio::awaitable<void> listen(tcp::acceptor acceptor, std::shared_ptr<const std::string> frame) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(no_throw);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), frame), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::fprintf(stderr, "usage: ws_reference_server <size in bytes>\n");
    return 2;
  }
  auto frame = std::make_shared<const std::string>(prepared_text(std::strtoull(argv[1], nullptr, 10)));
  try {
    asio::io_context io{1};
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::printf("PORT %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    asio::co_spawn(io, listen(std::move(acceptor), frame), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws_reference_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
