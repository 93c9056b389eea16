#include "realtime/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <mutex>

#include "realtime/handlers.hpp"
#include "realtime/protocol.hpp"
#include "realtime/task_pages.hpp"
#include "state/app_state.hpp"
#include "store/queries.hpp"

namespace lumaforge {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;

constexpr auto no_throw = asio::as_tuple(use_awaitable);

// Writes one text frame; false when the write failed.
awaitable<bool> write_text(WebSocket& ws, const std::string& text) {
  auto [ec, written] = co_await ws.async_write(asio::buffer(text), no_throw);
  (void)written;
  co_return !ec;
}

// Writes every broadcast message to the page, in order, until the subscription lags or closes or a
// write fails. The connection itself stays open when this stops.
awaitable<void> run_forwarding(std::shared_ptr<WebSocket> ws, std::shared_ptr<Broadcast::Subscription> subscription) {
  for (;;) {
    auto received = co_await subscription->receive();
    if (received.status != Broadcast::Status::message) co_return;
    const OutgoingMessage& outgoing = *received.value;
    std::call_once(outgoing.encode_once, [&] {
      EncodedParts parts;
      encode_server_message_parts(outgoing.message, parts);
      outgoing.text = std::move(parts.head);
      outgoing.middle = parts.middle;
      outgoing.tail = std::move(parts.tail);
    });
    const std::array<asio::const_buffer, 3> pieces{asio::buffer(outgoing.text),
                                                   asio::buffer(outgoing.middle.data(), outgoing.middle.size()),
                                                   asio::buffer(outgoing.tail)};
    auto [ec, written] = co_await ws->async_write(pieces, no_throw);
    (void)written;
    if (ec) co_return;
  }
}

awaitable<void> send_starting_state(WebSocket& ws, AppState& state) {
  {
    std::shared_ptr<const EncodedTaskPage> list = co_await starting_task_list(state);
    co_await write_text(ws, list->text);  // a failed starting write is ignored; the next step runs
  }
  std::string text;

  std::string hint;
  {
    auto key_lock = co_await state.api_key.mutex.lock();
    hint = api_key_hint_of(state.api_key.value);
  }
  // Messages are encoded into named values before any co_await: GCC 12 mishandles non-trivial
  // temporaries that live across a suspension point.
  text = encode_server_message(ConfigHint{std::move(hint)});
  co_await write_text(ws, text);

  TaskStats stats;
  {
    auto db_lock = co_await state.db.mutex.lock();
    stats = count_stats(state.db.value);
  }
  text = encode_server_message(Stats{stats});
  co_await write_text(ws, text);
}

}  // namespace

void configure_websocket(WebSocket& ws) {
  ws.read_message_max(max_client_message);
  ws.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.text(true);
}

awaitable<void> run_connection(std::shared_ptr<WebSocket> ws, std::shared_ptr<AppState> state) {
  co_await send_starting_state(*ws, *state);

  std::shared_ptr<Broadcast::Subscription> subscription = state->broadcast->subscribe();
  asio::co_spawn(ws->get_executor(), run_forwarding(ws, subscription), asio::detached);

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, size] = co_await ws->async_read(buffer, no_throw);
    (void)size;
    if (ec) break;  // closed by the page, a network failure, or a frame the WebSocket layer rejected
    if (!ws->got_text()) continue;
    auto data = buffer.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    std::optional<ClientMessage> message = decode_client_message(text);
    if (!message) continue;  // invalid requests are dropped without a reply
    // Large buffers from a big frame are not kept for the life of the connection.
    if (buffer.capacity() > 1024 * 1024) buffer = beast::flat_buffer();
    co_await handle_client_message(*state, std::move(*message));
  }
  // Stop forwarding; the stream is freed once the forwarding task has let go of it too.
  subscription->close();
  beast::error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

}  // namespace lumaforge
