/*
 * Builds the shared state by moving each start-up resource into its member, and wraps server
 * messages into shared outgoing messages for the broadcast channel.
 */
#include "state/app_state.hpp"

namespace lumaforge {

AppState::AppState(std::shared_ptr<Broadcast> broadcast_channel, std::shared_ptr<JobQueue> queue,
                   std::shared_ptr<HttpsClient> https_client, Database database,
                   std::unordered_map<std::string, Task> tasks, std::vector<std::string> order, std::string key,
                   std::uint16_t listen_port)
    : broadcast(std::move(broadcast_channel)),
      job_queue(std::move(queue)),
      client(std::move(https_client)),
      db(std::move(database)),
      task_table(std::move(tasks)),
      task_order(std::move(order)),
      api_key(std::move(key)),
      port(listen_port) {}

void publish(AppState& state, ServerMessage message) {
  state.broadcast->publish(std::make_shared<const OutgoingMessage>(std::move(message)));
}

void publish_encoded(AppState& state, ServerMessage message, std::string text) {
  auto outgoing = std::make_shared<OutgoingMessage>(std::move(message));
  // Running encode_once here marks the text as set, so any later call_once on the same flag runs
  // nothing and the given text stays.
  std::call_once(outgoing->encode_once, [&] { outgoing->text = std::move(text); });
  state.broadcast->publish(std::move(outgoing));
}

}  // namespace lumaforge
