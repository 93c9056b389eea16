// The WebSocket message protocol: decoding of client frames and compact JSON encoding of server
// messages. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.hpp"
#include "core/task.hpp"

namespace lumaforge {

// Decodes the text of one client frame. Returns nullopt when the frame is invalid (not exactly one
// JSON object, unknown or missing "type", a listed member missing, of the wrong type or repeated);
// the caller drops such a frame silently.
std::optional<ClientMessage> decode_client_message(std::string_view text);

// Returns one server message as compact JSON: "type" first, then its members in their fixed order.
std::string encode_server_message(const ServerMessage& message);

// Appends the encoding of `message` to `out`, so callers can reuse one buffer for large messages.
void encode_server_message_append(std::string& out, const ServerMessage& message);

// Appends the JSON object of one task: id, mode, prompt, resolution, seed, aspect_ratio, status,
// progress, image (only when set), error, has_image (only when the flag is set).
void encode_task_append(std::string& out, const Task& task);

// Appends `text` as a JSON string literal: the quotation mark, the reverse solidus and control
// characters are escaped; everything else, non-ASCII included, is copied as it is.
void append_json_string(std::string& out, std::string_view text);

// Returns the masked form of an API key shown to pages: every Unicode character but the last four
// replaced by "*"; a key of four characters or fewer becomes all "*"; an empty key gives "".
std::string api_key_hint_of(std::string_view api_key);

// A server message encoded as `head`, then `middle`, then `tail`.
struct EncodedParts {
  std::string head;
  std::string_view middle;
  std::string tail;
};

// Encodes `message` in parts whose concatenation is encode_server_message(message). For a
// "task_updated" whose image text needs no escaping, `middle` is a view of that text inside
// `message`, so an announcement of a new image is sent without a copy of its megabytes; for any
// other message everything is in `head`.
void encode_server_message_parts(const ServerMessage& message, EncodedParts& parts);

// Appends one Task object with `image` as its image text (or without "image" when there is none);
// the task's own image field is not looked at.
void encode_task_with_image_append(std::string& out, const Task& task, std::optional<std::string_view> image);

// The parts of a "task_list" message around its tasks, for callers that append the tasks one by one
// (separated by commas) with encode_task_with_image_append.
void encode_task_list_begin(std::string& out);
void encode_task_list_end(std::string& out, std::uint64_t total, std::uint32_t page);

// Supplies the image text of a task copy that has an image but carries no text. The view must stay
// valid until the next call; nothing means the task is encoded without "image".
using ImageSource = std::function<std::optional<std::string_view>(const Task&)>;

// Appends a "task_list" message exactly as encode_server_message_append would for the same tasks with
// their image texts filled in, taking those texts from `image_of`, so large images go from storage
// straight into the frame without a copy of their own.
void encode_task_list_append(std::string& out, const std::vector<Task>& tasks, std::uint64_t total,
                             std::uint32_t page, const ImageSource& image_of);

}  // namespace lumaforge
