// One WebSocket connection: the starting state, the receive loop and the forwarding of broadcasts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

namespace lumaforge {

struct AppState;

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Largest frame a page may send.
inline constexpr std::size_t max_client_message = 16 * 1024 * 1024;

// Sets the stream options every connection uses (message limit, no fragmentation of our large
// messages, no pings of our own). Call before the handshake.
void configure_websocket(WebSocket& ws);

// Serves an upgraded connection until the page closes it or the network fails. Must run on the
// connection's strand (the stream's executor).
boost::asio::awaitable<void> run_connection(std::shared_ptr<WebSocket> ws, std::shared_ptr<AppState> state);

}  // namespace lumaforge
