// Test support: direct SQLite access for seeding and inspecting a service's tasks.db.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumaforge::testing {

// Runs `sql` (one or more statements) on the database file, throwing on error.
inline void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("open failed");
  sqlite3_busy_timeout(handle, 5000);
  char* error = nullptr;
  int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(handle);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + message);
}

// Every row of a query, each column rendered as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> query_rows(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("open failed");
  sqlite3_busy_timeout(handle, 5000);  // the service may be writing at this moment
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(handle);
    sqlite3_close(handle);
    throw std::runtime_error("prepare failed: " + message);
  }
  std::vector<std::vector<std::string>> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.push_back(sqlite3_column_type(stmt, i) == SQLITE_NULL ? "NULL"
                                                                 : std::string(reinterpret_cast<const char*>(text),
                                                                               sqlite3_column_bytes(stmt, i)));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  if (rc != SQLITE_DONE) throw std::runtime_error("query failed with code " + std::to_string(rc));
  return rows;
}

// The tasks table as the service creates it, for seeding a database before the service starts.
inline const char* tasks_schema() {
  return "CREATE TABLE IF NOT EXISTS tasks (\n"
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
}

}  // namespace lumaforge::testing
