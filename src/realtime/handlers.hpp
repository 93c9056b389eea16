// Carries out one decoded client request against the shared state. Results are announced to every
// page through the broadcast channel, never answered directly.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/messages.hpp"

namespace lumaforge {

struct AppState;

// Runs the request to its end, including every wait for a lock or for room in the job queue.
boost::asio::awaitable<void> handle_client_message(AppState& state, ClientMessage message);

}  // namespace lumaforge
