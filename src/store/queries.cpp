/*
 * Builds and runs every SQL statement on the tasks and saved_prompts tables through the Database
 * and Statement wrappers. Each public function prepares its own Statement, binds parameters by
 * number, steps it and lets it be finalised when it goes out of scope, so no statement state
 * survives from one call to the next. Writes report the changed-row count through run_write. The
 * three statistics go through count_one. The three image readers share read_image and differ only
 * in where the text ends up.
 */
#include "store/queries.hpp"

#include <sqlite3.h>

#include <limits>

namespace lumaforge {
namespace {

// Parameters ?1 to ?10 match the bind order in insert_task. created_at is not in the column list,
// so the table's default fills it.
constexpr std::string_view insert_task_sql =
    "INSERT INTO tasks (id, mode, prompt, resolution, seed, aspect_ratio, status, progress, image, error)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// update_task binds 1, 2, 4 and 5 for this form and for the keep-image form, and binds 3 only for
// this one.
constexpr std::string_view update_task_sql =
    "UPDATE tasks SET status = ?1, progress = ?2, image = ?3, error = ?4 WHERE id = ?5";
// Same numbering as update_task_sql with ?3 left out: used when the image text is not in hand, so
// the stored image survives.
constexpr std::string_view update_task_keep_image_sql =
    "UPDATE tasks SET status = ?1, progress = ?2, error = ?4 WHERE id = ?5";
// Deleting a missing id is not an error: the statement finishes with 0 rows changed.
constexpr std::string_view delete_task_sql = "DELETE FROM tasks WHERE id = ?1";
// Counts every completed row, whatever its created_at.
constexpr std::string_view count_total_sql = "SELECT COUNT(*) FROM tasks WHERE status = 'completed'";
// 'start of day' moves 'now' back to midnight UTC, and %s turns that into Unix seconds, so
// created_at is compared as seconds.
constexpr std::string_view count_today_sql =
    "SELECT COUNT(*) FROM tasks WHERE status = 'completed' AND created_at >= strftime('%s', 'now', 'start of day')";
// A rolling window: 7 × 24 hours back from the moment of the query, not from a midnight.
constexpr std::string_view count_week_sql =
    "SELECT COUNT(*) FROM tasks WHERE status = 'completed' AND created_at >= strftime('%s', 'now', '-7 days')";
constexpr std::string_view insert_prompt_sql = "INSERT INTO saved_prompts (id, prompt) VALUES (?1, ?2)";
constexpr std::string_view prompt_created_at_sql = "SELECT created_at FROM saved_prompts WHERE id = ?1";
constexpr std::string_view delete_prompt_sql = "DELETE FROM saved_prompts WHERE id = ?1";
// Rows with the same created_at come back in no fixed order.
constexpr std::string_view list_prompts_sql =
    "SELECT id, prompt, created_at FROM saved_prompts ORDER BY created_at DESC";
constexpr std::string_view task_image_sql = "SELECT image FROM tasks WHERE id = ?1";

// Every inserted task gets this mode, whatever else the Task holds.
constexpr std::string_view task_mode = "txt2img";

// Runs a bound write statement. Returns the rows it changed, or nothing on failure.
std::optional<std::int64_t> run_write(Database& db, Statement& statement) {
  // Any result other than SQLITE_DONE counts as failure, including a SQLITE_ROW from a statement
  // that returns rows.
  if (statement.step() != SQLITE_DONE) return std::nullopt;
  // Reads the connection's count of rows changed by its most recently finished write. This is this
  // statement's count only while nothing else runs on the same connection in between.
  return static_cast<std::int64_t>(sqlite3_changes64(db.handle()));
}

// Runs a single-row COUNT(*) query; 0 when anything fails or the value does not fit 32 bits.
std::uint32_t count_one(Database& db, std::string_view sql) {
  Statement statement(db, sql);
  // A statement that cannot be prepared and a query that yields no row both give 0.
  if (!statement.ok() || statement.step() != SQLITE_ROW) return 0;
  const auto value = statement.column_int64(0);
  // Values that do not fit are reported as 0, not clamped. For example, a count of 5000000000 is
  // above 4294967295 and so gives 0.
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return 0;
  return static_cast<std::uint32_t>(*value);
}

// Binds `id`, steps the one-row lookup and returns the image text view, valid until `statement` is
// stepped again or destroyed.
std::optional<std::string_view> read_image(Statement& statement, std::string_view id) {
  // Failing to prepare, failing to bind, or finding no row all give nothing. The view comes from
  // column_text, so whatever that refuses also gives nothing.
  if (!statement.ok() || !statement.bind_text(1, id) || statement.step() != SQLITE_ROW) return std::nullopt;
  return statement.column_text(0);
}

}  // namespace

std::optional<std::int64_t> insert_task(Database& db, const Task& task) {
  // The statement lives until the function returns, so the bound views of `task` only need to last
  // that long.
  Statement statement(db, insert_task_sql);
  if (!statement.ok()) return std::nullopt;
  // status_text turns the enum into the text stored in the status column.
  const std::string_view status = status_text(task.status);
  // The && chain stops at the first failed bind, and the statement is then dropped without being
  // stepped.
  const bool bound = statement.bind_text(1, task.id) && statement.bind_text(2, task_mode) &&
                     statement.bind_text(3, task.prompt) && statement.bind_text(4, task.resolution) &&
                     statement.bind_int64(5, task.seed) && statement.bind_optional_text(6, task.aspect_ratio) &&
                     statement.bind_text(7, status) && statement.bind_int64(8, task.progress) &&
                     statement.bind_optional_text(9, task.image) && statement.bind_optional_text(10, task.error);
  if (!bound) return std::nullopt;
  return run_write(db, statement);
}

std::optional<std::int64_t> update_task(Database& db, const Task& task) {
  // Chooses the form that leaves the image column alone. The task says an image exists
  // (has_image), but the text is not loaded into `task.image`.
  const bool keep_image = task.has_image && !task.image;
  Statement statement(db, keep_image ? update_task_keep_image_sql : update_task_sql);
  if (!statement.ok()) return std::nullopt;
  // Parameter 3 is left out here because the keep-image SQL has no ?3, so binding it there would
  // fail.
  bool bound = statement.bind_text(1, status_text(task.status)) && statement.bind_int64(2, task.progress) &&
               statement.bind_optional_text(4, task.error) && statement.bind_text(5, task.id);
  // In the full form, an empty optional image is bound through bind_optional_text, which writes
  // the column from the empty optional rather than keeping the old value.
  if (!keep_image) bound = bound && statement.bind_optional_text(3, task.image);
  if (!bound) return std::nullopt;
  return run_write(db, statement);
}

std::optional<std::int64_t> delete_task_row(Database& db, std::string_view id) {
  // Nothing else is checked first: the changed-row count of 0 or 1 tells the caller whether the
  // row existed.
  Statement statement(db, delete_task_sql);
  if (!statement.ok() || !statement.bind_text(1, id)) return std::nullopt;
  return run_write(db, statement);
}

TaskStats count_stats(Database& db) {
  // Each count is its own query, so the three values are not read from one snapshot and a write
  // between them can make them disagree.
  TaskStats stats;
  stats.total_completed = count_one(db, count_total_sql);
  stats.today_completed = count_one(db, count_today_sql);
  stats.week_completed = count_one(db, count_week_sql);
  // A fixed value, not read from the database.
  stats.today_limit = 50;
  return stats;
}

std::optional<std::int64_t> insert_saved_prompt(Database& db, std::string_view id, std::string_view prompt) {
  Statement statement(db, insert_prompt_sql);
  // A duplicate id makes the step fail, which gives nothing rather than 0.
  if (!statement.ok() || !statement.bind_text(1, id) || !statement.bind_text(2, prompt)) return std::nullopt;
  return run_write(db, statement);
}

std::int64_t saved_prompt_created_at(Database& db, std::string_view id) {
  Statement statement(db, prompt_created_at_sql);
  // 0 doubles as "no row" and "unreadable", so a caller cannot tell either apart from a stored
  // created_at of 0.
  if (!statement.ok() || !statement.bind_text(1, id) || statement.step() != SQLITE_ROW) return 0;
  // column_int64 gives nothing for a value it cannot read, which becomes 0 here.
  return statement.column_int64(0).value_or(0);
}

std::optional<std::int64_t> delete_saved_prompt(Database& db, std::string_view id) {
  Statement statement(db, delete_prompt_sql);
  if (!statement.ok() || !statement.bind_text(1, id)) return std::nullopt;
  return run_write(db, statement);
}

std::vector<SavedPrompt> list_saved_prompts(Database& db) {
  std::vector<SavedPrompt> prompts;
  Statement statement(db, list_prompts_sql);
  if (!statement.ok()) return prompts;
  // Any step result other than SQLITE_ROW ends the loop, whether it is SQLITE_DONE or an error.
  while (statement.step() == SQLITE_ROW) {
    const auto id = statement.column_text(0);
    const auto prompt = statement.column_text(1);
    const auto created_at = statement.column_int64(2);
    // A row with any column unreadable is skipped whole, and the rest are still read.
    if (!id || !prompt || !created_at) continue;
    // The views are only valid until the next step, so each one is copied into a std::string here.
    prompts.push_back(SavedPrompt{std::string(*id), std::string(*prompt), *created_at});
  }
  return prompts;
}

std::optional<std::string> task_image(Database& db, std::string_view id) {
  Statement statement(db, task_image_sql);
  // The view points into `statement`, which stays alive until the copy below has been made.
  const auto image = read_image(statement, id);
  if (!image) return std::nullopt;
  return std::string(*image);
}

bool task_image_into(Database& db, std::string_view id, std::string& out) {
  Statement statement(db, task_image_sql);
  const auto image = read_image(statement, id);
  if (!image) {
    // Clearing `out` keeps its capacity, so a failed lookup does not give up the buffer being
    // reused.
    out.clear();
    return false;
  }
  // assign copies into the existing buffer and reallocates only when the image is larger than its
  // capacity.
  out.assign(image->data(), image->size());
  return true;
}

bool with_task_image(Database& db, std::string_view id, const std::function<void(std::string_view)>& use) {
  Statement statement(db, task_image_sql);
  const auto image = read_image(statement, id);
  if (!image) return false;
  // `use` runs while `statement` is still alive, so the view it gets stays valid for the whole
  // call and is never copied here.
  use(*image);
  return true;
}

}  // namespace lumaforge
