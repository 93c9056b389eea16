// The references for the large-list figures: a minimal Beast WebSocket server that answers every
// connection with one prepared text frame of a given size, then reads until the client goes away.
// The frame is built once at start, so a connection costs only the handshake and the write.
//
// With --broadcast it is also the reference of the broadcast figure and works like the service does
// there, minus everything else the service does: one thread per core, each connection on its own
// strand; after the large frame every connection gets two small starting messages, and every text
// message any page sends is answered with one small prepared "prompt_list" frame to every open
// connection, each connection writing its queue in order.
//
// Usage: ws_reference_server <size in bytes> [--broadcast]
// Listens on 127.0.0.1 (any free port), prints "PORT <n>" on standard output and serves until killed.
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

using Message = std::shared_ptr<const std::string>;

// One connection: its stream on its own strand and the messages waiting to be written to it.
struct Connection {
  explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<Message> queue;  // touched on the strand only
  bool writing = false;
  bool started = false;  // the starting messages are written; queued messages may follow
};

class Hub {
 public:
  void add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard guard(mutex_);
    connections_.push_back(connection);
  }
  // Queues `message` on every open connection, each on its own strand.
  void broadcast(const Message& message) {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard guard(mutex_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (auto connection = it->lock()) {
          open.push_back(std::move(connection));
          ++it;
        } else {
          it = connections_.erase(it);
        }
      }
    }
    for (auto& connection : open) {
      asio::post(connection->ws.get_executor(), [connection, message] { enqueue(connection, message); });
    }
  }
  // Runs on the connection's strand.
  static void enqueue(const std::shared_ptr<Connection>& connection, const Message& message) {
    connection->queue.push_back(message);
    if (connection->started && !connection->writing) start_writer(connection);
  }
  static void start_writer(const std::shared_ptr<Connection>& connection) {
    connection->writing = true;
    asio::co_spawn(connection->ws.get_executor(), write_queue(connection), asio::detached);
  }

 private:
  static asio::awaitable<void> write_queue(std::shared_ptr<Connection> connection) {
    while (!connection->queue.empty()) {
      Message message = connection->queue.front();
      connection->queue.pop_front();
      auto [ec, written] = co_await connection->ws.async_write(asio::buffer(*message), no_throw);
      (void)written;
      if (ec) break;
    }
    connection->writing = false;
  }

  std::mutex mutex_;
  std::list<std::weak_ptr<Connection>> connections_;
};

// Reads until the client goes away. With a hub, every text message is answered with `answer` to every
// open connection.
asio::awaitable<void> read_until_closed(websocket::stream<beast::tcp_stream>& ws, Hub* hub, const Message& answer) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [read_error, read] = co_await ws.async_read(buffer, no_throw);
    (void)read;
    if (read_error) break;
    if (hub && ws.got_text()) hub->broadcast(answer);
  }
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
  co_await read_until_closed(ws, nullptr, frame);
}

asio::awaitable<void> listen(tcp::acceptor acceptor, std::shared_ptr<const std::string> frame) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(no_throw);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), frame), asio::detached);
  }
}

// ---------------------------------------------------------------- broadcast mode

struct Prepared {
  Message large;
  Message config_hint = std::make_shared<const std::string>(R"({"type":"config_hint","hint":""})");
  Message stats = std::make_shared<const std::string>(R"({"type":"stats","total":60,"today":0,"week":0})");
  Message prompt_list = std::make_shared<const std::string>(R"({"type":"prompt_list","prompts":[]})");
};

asio::awaitable<void> serve_broadcast(std::shared_ptr<Connection> connection, std::shared_ptr<Hub> hub,
                                      std::shared_ptr<const Prepared> prepared) {
  auto& ws = connection->ws;
  ws.auto_fragment(false);
  ws.text(true);
  auto [accept_error] = co_await ws.async_accept(no_throw);
  if (accept_error) co_return;
  const std::array<Message, 3> starting{prepared->large, prepared->config_hint, prepared->stats};
  for (const Message& message : starting) {
    auto [write_error, written] = co_await ws.async_write(asio::buffer(*message), no_throw);
    (void)written;
    if (write_error) co_return;
  }
  // Subscribed after the starting messages, as the service does.
  connection->started = true;
  hub->add(connection);
  if (!connection->queue.empty()) Hub::start_writer(connection);
  co_await read_until_closed(ws, hub.get(), prepared->prompt_list);
}

asio::awaitable<void> listen_broadcast(tcp::acceptor acceptor, std::shared_ptr<Hub> hub,
                                       std::shared_ptr<const Prepared> prepared) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(no_throw);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    auto strand = asio::make_strand(acceptor.get_executor());
    auto connection = std::make_shared<Connection>(tcp::socket(strand, tcp::v4(), socket.release()));
    asio::co_spawn(strand, serve_broadcast(std::move(connection), hub, prepared), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool broadcast = argc == 3 && std::string(argv[2]) == "--broadcast";
  if (argc != 2 && !broadcast) {
    std::fprintf(stderr, "usage: ws_reference_server <size in bytes> [--broadcast]\n");
    return 2;
  }
  auto frame = std::make_shared<const std::string>(prepared_text(std::strtoull(argv[1], nullptr, 10)));
  try {
    const unsigned threads = broadcast ? std::max(1u, std::thread::hardware_concurrency()) : 1;
    asio::io_context io{static_cast<int>(threads)};
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::printf("PORT %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    if (broadcast) {
      auto prepared = std::make_shared<Prepared>();
      prepared->large = frame;
      asio::co_spawn(io, listen_broadcast(std::move(acceptor), std::make_shared<Hub>(), std::move(prepared)),
                     asio::detached);
    } else {
      asio::co_spawn(io, listen(std::move(acceptor), frame), asio::detached);
    }
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : pool) thread.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws_reference_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
