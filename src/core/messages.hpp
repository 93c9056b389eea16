// The two directions of the WebSocket protocol as plain values.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/task.hpp"

namespace lumaforge {

struct AddTask {
  std::string prompt;
  std::string resolution;
  std::optional<std::int64_t> seed;
  std::optional<std::string> aspect_ratio;
  bool operator==(const AddTask&) const = default;
};
struct CancelTask {
  std::string task_id;
  bool operator==(const CancelTask&) const = default;
};
struct DeleteTask {
  std::string task_id;
  bool operator==(const DeleteTask&) const = default;
};
struct GetTaskList {
  std::optional<std::uint32_t> page;
  bool operator==(const GetTaskList&) const = default;
};
struct SavePrompt {
  std::string prompt;
  bool operator==(const SavePrompt&) const = default;
};
struct DeletePrompt {
  std::string prompt_id;
  bool operator==(const DeletePrompt&) const = default;
};
struct GetPrompts {
  bool operator==(const GetPrompts&) const = default;
};
struct UpdateConfig {
  std::optional<std::string> api_key;
  bool operator==(const UpdateConfig&) const = default;
};

using ClientMessage =
    std::variant<AddTask, CancelTask, DeleteTask, GetTaskList, SavePrompt, DeletePrompt, GetPrompts, UpdateConfig>;

struct TaskAdded {
  Task task;
};
struct TaskUpdated {
  Task task;
};
struct TaskDeleted {
  std::string task_id;
};
struct TaskList {
  std::vector<Task> tasks;
  std::uint64_t total = 0;
  std::uint32_t page = 1;
};
struct ConfigHint {
  std::string api_key_hint;
};
struct Stats {
  TaskStats stats;
};
struct PromptList {
  std::vector<SavedPrompt> prompts;
};
struct PromptSaved {
  SavedPrompt prompt;
};
struct PromptDeleted {
  std::string prompt_id;
};

using ServerMessage = std::variant<TaskAdded, TaskUpdated, TaskDeleted, TaskList, ConfigHint, Stats, PromptList,
                                   PromptSaved, PromptDeleted>;

}  // namespace lumaforge

namespace lumaforge {

// A server message as published to every page. Its text is encoded once, by the first forwarder that
// needs it, and shared by all the others.
struct OutgoingMessage {
  explicit OutgoingMessage(ServerMessage m) : message(std::move(m)) {}
  ServerMessage message;
  mutable std::once_flag encode_once;
  // The encoded text is `text`, then `middle`, then `tail`; `middle` may view text inside `message`.
  mutable std::string text;
  mutable std::string_view middle;
  mutable std::string tail;
};

}  // namespace lumaforge
