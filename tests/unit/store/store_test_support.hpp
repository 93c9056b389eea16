// Test helpers for the store: a fresh temporary directory per test and raw SQLite access for
// hand-made tables and checks.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "store/database.hpp"

namespace lumaforge {

// Readable failure output for the core records.
inline void PrintTo(const SavedPrompt& p, std::ostream* os) {
  *os << "{" << p.id << ", \"" << p.prompt << "\", " << p.created_at << "}";
}
inline void PrintTo(const TaskStats& s, std::ostream* os) {
  *os << "{total " << s.total_completed << ", today " << s.today_completed << ", limit " << s.today_limit << ", week "
      << s.week_completed << "}";
}
inline void PrintTo(const Task& t, std::ostream* os) {
  const auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  *os << "{id " << t.id << ", prompt \"" << t.prompt << "\", resolution " << t.resolution << ", aspect_ratio "
      << opt(t.aspect_ratio) << ", image " << opt(t.image) << ", error " << opt(t.error) << ", seed " << t.seed
      << ", has_image " << t.has_image << ", status " << status_text(t.status) << ", progress "
      << static_cast<int>(t.progress) << "}";
}

}  // namespace lumaforge

namespace lumaforge::test {

using Rows = std::vector<std::vector<std::string>>;

// Runs one or more statements; records a test failure with SQLite's message on error.
inline void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ADD_FAILURE() << sql << "\n  failed: " << (message != nullptr ? message : "?");
  }
  sqlite3_free(message);
}

// Returns every row of a query, each cell as text; NULL cells read "<null>".
inline Rows query(sqlite3* db, const std::string& sql) {
  Rows rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << "\n  failed: " << sqlite3_errmsg(db);
    return rows;
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back("<null>");
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << "\n  failed: " << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return rows;
}

// Returns the first cell of a query, or "<none>" when it yields no row.
inline std::string scalar(sqlite3* db, const std::string& sql) {
  const Rows rows = query(db, sql);
  return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

// A fresh temporary directory per test, removed afterwards, holding the database file.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumaforge-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string db_path() const { return (dir_ / "tasks.db").string(); }

  // Opens the test's database through open_database into db_; use with ASSERT_NO_FATAL_FAILURE.
  void open() {
    db_.reset();
    OpenResult result = open_database(db_path());
    ASSERT_TRUE(result.db.has_value()) << result.error;
    db_ = std::move(result.db);
  }

  // A plain connection to the test's database file that runs no schema work.
  Database raw_connection() const {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(db_path().c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(handle);
    return Database(handle);
  }

  sqlite3* handle() const { return db_->handle(); }

  std::filesystem::path dir_;
  std::optional<Database> db_;
};

}  // namespace lumaforge::test
