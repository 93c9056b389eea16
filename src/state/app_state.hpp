// The one shared state of the service and the operations every part uses on it.
//
// Lock order (left before right, never the other way):
//   cancel_flags -> one CancelFlag (released before task_table is taken)
//   task_table -> task_order -> cancel_flags | db
//   task_table -> db
//   db, api_key, a CancelFlag: alone otherwise
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "async/async_mutex.hpp"
#include "async/bounded_queue.hpp"
#include "async/broadcast.hpp"
#include "core/messages.hpp"
#include "core/task.hpp"
#include "state/cancel_flag.hpp"
#include "state/image_cache.hpp"
#include "store/database.hpp"

namespace lumaforge {

class HttpsClient;  // the outbound client; the state only holds it for the jobs

using Broadcast = BroadcastChannel<OutgoingMessage>;
using JobQueue = BoundedQueue<std::string>;

inline constexpr std::size_t broadcast_capacity = 128;
inline constexpr std::size_t job_queue_capacity = 100;
inline constexpr std::size_t image_cache_bytes = 24u * 1024 * 1024;

// An encoded "task_list" frame with the page it was made from (tasks without image text, total).
struct EncodedTaskPage {
  std::vector<Task> tasks;
  std::uint64_t total = 0;
  std::string text;
};

struct AppState {
  std::shared_ptr<Broadcast> broadcast;
  std::shared_ptr<JobQueue> job_queue;
  std::shared_ptr<HttpsClient> client;
  Guarded<Database> db;
  Guarded<std::unordered_map<std::string, Task>> task_table;
  Guarded<std::vector<std::string>> task_order;
  Guarded<std::unordered_map<std::string, std::shared_ptr<CancelFlag>>> cancel_flags;
  Guarded<std::string> api_key;
  std::uint16_t port = 3010;
  // Decoded images of the image route; an entry is dropped when its task is deleted.
  DecodedImageCache images{image_cache_bytes};
  // The last starting task_list, shared by new connections while page 1 is unchanged.
  std::mutex starting_list_mutex;
  std::shared_ptr<const EncodedTaskPage> starting_list;

  AppState(std::shared_ptr<Broadcast> broadcast_channel, std::shared_ptr<JobQueue> queue,
           std::shared_ptr<HttpsClient> https_client, Database database,
           std::unordered_map<std::string, Task> tasks, std::vector<std::string> order, std::string key,
           std::uint16_t listen_port);
};

// Hands a message to every current subscriber; never waits; dropped when nobody is subscribed.
void publish(AppState& state, ServerMessage message);

// Publishes a message whose text was already encoded; `message` only names its kind.
void publish_encoded(AppState& state, ServerMessage message, std::string text);

}  // namespace lumaforge
