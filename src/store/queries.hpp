// Every statement run on the database after start-up: task writes, statistics, saved prompts and
// image reads. Each call prepares its statement, runs it in autocommit mode and finalises it. The
// caller holds the service's `db` lock for the whole call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.hpp"
#include "store/database.hpp"

namespace lumaforge {

// Inserts `task` as a new row (mode "txt2img", created_at by SQLite). Returns the number of rows
// changed, or nothing on failure (for example an id that already exists).
std::optional<std::int64_t> insert_task(Database& db, const Task& task);

// Writes the status, progress, image and error of `task` to its row. A task with `has_image` set
// but no image text in hand keeps the stored image: only status, progress and error are written.
// Returns the number of rows changed (0 for an unknown id), or nothing on failure.
std::optional<std::int64_t> update_task(Database& db, const Task& task);

// Deletes the task row `id`. Returns the number of rows changed (0 for an unknown id), or nothing
// on failure.
std::optional<std::int64_t> delete_task_row(Database& db, std::string_view id);

// Counts completed tasks: in total, created since UTC midnight and created in the last 7 × 24
// hours; today_limit is 50. Each count that cannot be read is 0; never fails.
TaskStats count_stats(Database& db);

// Inserts a saved prompt (created_at by SQLite). Returns the number of rows changed, or nothing on
// failure.
std::optional<std::int64_t> insert_saved_prompt(Database& db, std::string_view id, std::string_view prompt);

// Returns the stored created_at of saved prompt `id`, or 0 when there is no such row or it cannot
// be read.
std::int64_t saved_prompt_created_at(Database& db, std::string_view id);

// Deletes saved prompt `id`. Returns the number of rows changed (0 for an unknown id), or nothing
// on failure.
std::optional<std::int64_t> delete_saved_prompt(Database& db, std::string_view id);

// Returns every saved prompt, newest first. Rows that cannot be read are skipped; a stepping error
// ends the list with the prompts read so far; a statement that cannot be prepared gives none.
std::vector<SavedPrompt> list_saved_prompts(Database& db);

// Returns the stored image text of task `id`; nothing for no row, a NULL image, a value that is not
// UTF-8 text, or any failure.
std::optional<std::string> task_image(Database& db, std::string_view id);

// As task_image, into `out` so its allocation is reused across calls. Returns false (and leaves
// `out` empty) where task_image gives nothing.
bool task_image_into(Database& db, std::string_view id, std::string& out);

// Calls `use` with a view of task `id`'s stored image text, valid only during the call, so callers
// can copy it straight to where it goes. Returns false (without calling) when there is none.
bool with_task_image(Database& db, std::string_view id, const std::function<void(std::string_view)>& use);

}  // namespace lumaforge
