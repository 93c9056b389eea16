// The HTTP side of the service: one session per TCP connection, answering the three routes and handing
// WebSocket upgrades to the connection handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

namespace lumaforge {

struct AppState;
struct OriginPolicy;

// The built-in page (generated at build time from web/index.html).
std::string_view page_text();

// Serves requests on one accepted connection until it closes, or hands it to the WebSocket handler.
// Runs on the socket's strand.
boost::asio::awaitable<void> run_http_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<AppState> state,
                                              std::shared_ptr<const OriginPolicy> policy);

// Accepts connections forever, each on a strand of its own. Returns only when accepting fails.
boost::asio::awaitable<boost::system::error_code> run_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                                               std::shared_ptr<AppState> state,
                                                               std::shared_ptr<const OriginPolicy> policy);

}  // namespace lumaforge
