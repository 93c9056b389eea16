#include "store/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <utility>

#include "util/text.hpp"

namespace lumaforge {
namespace {

#ifdef SQLITE_OPEN_EXRESCODE
constexpr int open_exrescode = SQLITE_OPEN_EXRESCODE;
#else
constexpr int open_exrescode = 0x02000000;
#endif

constexpr std::string_view create_tasks_sql =
    "CREATE TABLE IF NOT EXISTS tasks (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            mode TEXT NOT NULL,\n"
    "            prompt TEXT NOT NULL,\n"
    "            resolution TEXT NOT NULL,\n"
    "            seed INTEGER NOT NULL DEFAULT -1,\n"
    "            aspect_ratio TEXT,\n"
    "            ref_image TEXT,\n"
    "            status TEXT NOT NULL,\n"
    "            progress INTEGER NOT NULL DEFAULT 0,\n"
    "            image TEXT,\n"
    "            error TEXT,\n"
    "            created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))\n"
    "        )";

constexpr std::string_view create_saved_prompts_sql =
    "CREATE TABLE IF NOT EXISTS saved_prompts (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            prompt TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))\n"
    "        )";

constexpr std::string_view add_seed_sql = "ALTER TABLE tasks ADD COLUMN seed INTEGER NOT NULL DEFAULT -1";

// Lets the windowed counts and the ordered load read created_at without walking the overflow pages
// of stored images, which sit before created_at in every row.
constexpr std::string_view create_index_sql =
    "CREATE INDEX IF NOT EXISTS tasks_created_at ON tasks(created_at, status)";

// The image column is only classified here; its text stays on disk.
constexpr std::string_view load_sql =
    "SELECT id, mode, prompt, resolution, seed, aspect_ratio, status, progress, typeof(image), error\n"
    "         FROM tasks ORDER BY created_at ASC";

// Valid UTF-8 check with an ASCII fast path of eight bytes per step: image texts are megabytes of
// Base64, and the general validator goes one byte at a time.
bool is_valid_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos + 8 <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    pos += 8;
  }
  // `pos` follows only ASCII bytes, so it starts a character.
  return is_valid_utf8(text.substr(pos));
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Prepares and runs one statement to its end. Returns empty on success, SQLite's error text otherwise.
std::string run_statement(Database& db, std::string_view sql) {
  Statement statement(db, sql);
  if (!statement.ok()) return sqlite3_errmsg(db.handle());
  int rc = statement.step();
  while (rc == SQLITE_ROW) rc = statement.step();
  if (rc != SQLITE_DONE) return sqlite3_errmsg(db.handle());
  return {};
}

// Scans PRAGMA table_info(tasks) for a column named exactly "seed". Unreadable names are skipped; a
// stepping error ends the scan as if it were complete. Nothing when the scan cannot be prepared.
std::optional<bool> has_seed_column(Database& db) {
  Statement statement(db, "PRAGMA table_info(tasks)");
  if (!statement.ok()) return std::nullopt;
  while (statement.step() == SQLITE_ROW) {
    if (statement.column_text(1) == std::optional<std::string_view>("seed")) return true;
  }
  return false;
}

OpenResult open_failure(const Database& db, int rc) {
  return {std::nullopt, db.handle() != nullptr ? sqlite3_errmsg(db.handle()) : sqlite3_errstr(rc)};
}

// The columns of the load query.
enum LoadColumn : int {
  col_id,
  col_mode,
  col_prompt,
  col_resolution,
  col_seed,
  col_aspect_ratio,
  col_status,
  col_progress,
  col_image_class,
  col_error,
};

constexpr const char* load_column_names[] = {"id",           "mode",   "prompt",   "resolution", "seed",
                                             "aspect_ratio", "status", "progress", "image",      "error"};

// Converts the current row of the load query. Returns the reason, naming the column, when a column
// does not convert.
std::optional<std::string> convert_row(const Statement& row, Task& task) {
  const auto fail = [&](int column, std::string_view reason) {
    return std::optional<std::string>(std::string("column ") + load_column_names[column] + ": " + std::string(reason));
  };
  const auto wrong_class = [&](int column, std::string_view expected) {
    return fail(column, "holds " + std::string(storage_class_name(row.column_type(column))) + ", expected " +
                            std::string(expected));
  };
  // Reads a text column; `nullable` columns give nothing for NULL.
  const auto text = [&](int column, bool nullable, std::optional<std::string>& out) -> std::optional<std::string> {
    const int type = row.column_type(column);
    if (type == SQLITE_NULL && nullable) {
      out.reset();
      return std::nullopt;
    }
    if (type != SQLITE_TEXT) return wrong_class(column, nullable ? "TEXT or NULL" : "TEXT");
    const auto value = row.column_text(column);
    if (!value) return fail(column, "text is not valid UTF-8");
    out.emplace(*value);
    return std::nullopt;
  };

  std::optional<std::string> value;
  if (auto e = text(col_id, false, value)) return e;
  task.id = std::move(*value);
  if (auto e = text(col_mode, false, value)) return e;
  if (auto e = text(col_prompt, false, value)) return e;
  task.prompt = std::move(*value);
  if (auto e = text(col_resolution, false, value)) return e;
  task.resolution = std::move(*value);

  const auto seed = row.column_int64(col_seed);
  if (!seed) return wrong_class(col_seed, "INTEGER");
  task.seed = *seed;

  if (auto e = text(col_aspect_ratio, true, task.aspect_ratio)) return e;
  if (auto e = text(col_status, false, value)) return e;
  task.status = status_from_text(*value);

  const auto progress = row.column_int64(col_progress);
  if (!progress) return wrong_class(col_progress, "INTEGER");
  if (*progress < std::numeric_limits<std::int32_t>::min() || *progress > std::numeric_limits<std::int32_t>::max()) {
    return fail(col_progress, std::to_string(*progress) + " is outside the signed 32-bit range");
  }
  // The service only writes 0..100; anything else is pulled back into that range.
  task.progress = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*progress, 0, 100));

  // typeof(image) is "text" or "null" for a readable image column.
  const auto image_class = row.column_text(col_image_class);
  if (image_class == std::optional<std::string_view>("text")) {
    task.has_image = true;
  } else if (image_class == std::optional<std::string_view>("null")) {
    task.has_image = false;
  } else {
    // typeof() names the class in lower case ("integer", "real", "blob").
    std::string found = image_class ? std::string(*image_class) : std::string("?");
    for (char& c : found) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fail(col_image_class, "holds " + found + ", expected TEXT or NULL");
  }
  task.image.reset();

  if (auto e = text(col_error, true, task.error)) return e;
  return std::nullopt;
}

}  // namespace

Database::~Database() {
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

Database::Database(Database&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Statement::Statement(Database& db, std::string_view sql) {
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

bool Statement::bind_text(int index, std::string_view text) {
  // A null data pointer would bind NULL instead of an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  return sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}

bool Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  if (!text) return sqlite3_bind_null(stmt_, index) == SQLITE_OK;
  return bind_text(index, *text);
}

bool Statement::bind_int64(int index, std::int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

int Statement::step() {
  return sqlite3_step(stmt_);
}

int Statement::column_type(int column) const {
  return sqlite3_column_type(stmt_, column);
}

std::optional<std::string_view> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (data == nullptr) {
    if (size != 0) return std::nullopt;
    data = "";
  }
  const std::string_view text(data, size);
  if (!is_valid_text(text)) return std::nullopt;
  return text;
}

std::optional<std::int64_t> Statement::column_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

OpenResult open_database(const std::string& path) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_libversion_number() >= 3037000) flags |= open_exrescode;

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return open_failure(db, rc);

  // Tuning only; their outcome does not matter. A database created here gets 64 KiB pages: an image
  // text of a few megabytes then spans about 45 pages instead of 700, which makes writing and reading
  // it about twice as fast (an existing file keeps the page size it has). A moderate page cache, and
  // memory-mapped reads so large image texts come straight from the file.
  sqlite3_exec(db.handle(), "PRAGMA page_size=65536", nullptr, nullptr, nullptr);
  sqlite3_exec(db.handle(), "PRAGMA cache_size=-8192", nullptr, nullptr, nullptr);
  sqlite3_exec(db.handle(), "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr);

  sqlite3_busy_timeout(db.handle(), 5000);

  if (auto error = run_statement(db, create_tasks_sql); !error.empty()) return {std::nullopt, std::move(error)};

  const auto seed_found = has_seed_column(db);
  if (!seed_found) return {std::nullopt, sqlite3_errmsg(db.handle())};
  if (!*seed_found) {
    if (auto error = run_statement(db, add_seed_sql); !error.empty()) return {std::nullopt, std::move(error)};
  }

  if (auto error = run_statement(db, create_saved_prompts_sql); !error.empty()) return {std::nullopt, std::move(error)};
  if (auto error = run_statement(db, create_index_sql); !error.empty()) return {std::nullopt, std::move(error)};

  return {std::move(db), {}};
}

LoadResult load_tasks(Database& db) {
  Statement statement(db, load_sql);
  if (!statement.ok()) return {std::nullopt, sqlite3_errmsg(db.handle())};

  LoadedTasks loaded;
  std::size_t row_number = 0;
  for (;;) {
    const int rc = statement.step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return {std::nullopt, sqlite3_errmsg(db.handle())};
    ++row_number;

    Task task;
    if (auto error = convert_row(statement, task)) {
      std::string where = "row " + std::to_string(row_number);
      if (const auto id = statement.column_text(col_id)) where += " (id \"" + std::string(*id) + "\")";
      return {std::nullopt, where + ", " + *error};
    }
    loaded.order.push_back(task.id);
    std::string key = task.id;
    loaded.table.insert_or_assign(std::move(key), std::move(task));
  }
  return {std::move(loaded), {}};
}

}  // namespace lumaforge
