// The SQLite connection and its statements behind small RAII types, the schema set-up at open and
// the start-up load of every stored task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/task.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace lumaforge {

// Owns one SQLite connection and closes it on destruction. Movable, not copyable; a moved-from
// Database holds no connection.
class Database {
 public:
  // Takes ownership of `handle` (may be null).
  explicit Database(sqlite3* handle) noexcept : handle_(handle) {}
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Returns the raw connection, null after a move.
  sqlite3* handle() const noexcept { return handle_; }

 private:
  sqlite3* handle_ = nullptr;
};

// One prepared statement, finalised on destruction. Texts are bound without a copy, so every bound
// text must outlive the statement's last step. Column views stay valid until the next step.
class Statement {
 public:
  // Prepares `sql` on `db`; check `ok()` before use.
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // True when preparing succeeded.
  bool ok() const noexcept { return stmt_ != nullptr; }
  sqlite3_stmt* handle() const noexcept { return stmt_; }

  // Each bind returns true on success. Parameters are numbered from 1.
  bool bind_text(int index, std::string_view text);
  bool bind_optional_text(int index, const std::optional<std::string>& text);
  bool bind_int64(int index, std::int64_t value);

  // Runs one step: SQLITE_ROW, SQLITE_DONE or an error code.
  int step();

  // Returns the storage class of a result column of the current row (SQLITE_INTEGER ... SQLITE_NULL).
  int column_type(int column) const;
  // Returns the column's text when it is stored as TEXT and is valid UTF-8; nothing otherwise.
  std::optional<std::string_view> column_text(int column) const;
  // Returns the column's value when it is stored as INTEGER; nothing otherwise.
  std::optional<std::int64_t> column_int64(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The outcome of open_database: a connection, or nothing and SQLite's description of the error.
struct OpenResult {
  std::optional<Database> db;
  std::string error;
};

// Opens (or creates) the database file at `path`, sets the busy time-out, creates the two tables,
// adds the `seed` column to an older `tasks` table and creates the created_at index. Returns the
// connection, or SQLite's error text when any of these steps fails.
OpenResult open_database(const std::string& path = "tasks.db");

// Every stored task keyed by id, and the ids oldest first.
struct LoadedTasks {
  std::unordered_map<std::string, Task> table;
  std::vector<std::string> order;
};

// The outcome of load_tasks: the tasks, or nothing and an error naming the row and column.
struct LoadResult {
  std::optional<LoadedTasks> tasks;
  std::string error;
};

// Reads every row of `tasks` oldest first. Image texts are not read: each task's `image` stays
// absent and `has_image` tells whether the row holds one. Fails as a whole at the first row that
// does not convert (NULL or wrong storage class in a required column, text that is not UTF-8,
// progress outside the signed 32-bit range). Progress is clamped into 0..100.
LoadResult load_tasks(Database& db);

}  // namespace lumaforge
