/*
 * Exercises open_database and load_tasks against real SQLite files. The tests cover the schema a
 * new file gets, how an older tasks table gains seed, and that reopening a file changes nothing.
 * They also cover the errors for unusable files, how the busy time-out behaves while another
 * connection holds a lock, and how each stored column value converts into a Task or fails the
 * whole load. Tests reopen through the fixture's open() into db_, and use raw_connection() as a
 * second plain connection for writing tables by hand. dump is the yardstick for "reopening changes
 * nothing".
 */
#include "store/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <thread>

#include "store/queries.hpp"
#include "store_test_support.hpp"

namespace lumaforge {
namespace {

using test::exec;
using test::query;
using test::Rows;
using test::scalar;

using DatabaseTest = test::StoreTest;

// The older layout of `tasks`, before the seed column.
constexpr const char* old_tasks_table =
    "CREATE TABLE tasks (id TEXT PRIMARY KEY, mode TEXT NOT NULL, prompt TEXT NOT NULL, resolution TEXT NOT NULL, "
    "aspect_ratio TEXT, ref_image TEXT, status TEXT NOT NULL, progress INTEGER NOT NULL DEFAULT 0, image TEXT, "
    "error TEXT, created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')))";

// A `tasks` table whose columns have no declared type and no constraints, so a test can store any
// value of any storage class in any column.
constexpr const char* loose_tasks_table =
    "CREATE TABLE tasks (id, mode, prompt, resolution, seed, aspect_ratio, ref_image, status, progress, image, "
    "error, created_at)";

// Everything stored in the file: the schema and every row of both tables.
Rows dump(sqlite3* db) {
  // Ordering sqlite_master by name and each table by rowid makes two dumps equal only when the
  // schema entries and the rows match in content and in order.
  Rows all = query(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  for (const char* sql : {"SELECT * FROM tasks ORDER BY rowid", "SELECT * FROM saved_prompts ORDER BY rowid"}) {
    for (auto& row : query(db, sql)) all.push_back(row);
  }
  return all;
}

// open() on a path with no file is expected to create a regular file with both tables, two
// primary-key autoindexes and one extra index.
TEST_F(DatabaseTest, NewFileGetsBothTablesWithTheirExactCreateTextsAndTheIndex) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(std::filesystem::is_regular_file(db_path()));
  // Large pages for large image texts, in a file made here.
  EXPECT_EQ(scalar(handle(), "PRAGMA page_size"), "65536");

  // SQLite keeps the CREATE text exactly as it was given, whitespace included, so this comparison
  // catches any change to the statement's layout as well as to its columns.
  const std::string tasks_sql =
      "CREATE TABLE tasks (\n"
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
  const std::string saved_prompts_sql =
      "CREATE TABLE saved_prompts (\n"
      "            id TEXT PRIMARY KEY,\n"
      "            prompt TEXT NOT NULL,\n"
      "            created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now'))\n"
      "        )";

  // Rows are in name order to match the query. The autoindexes come from the TEXT PRIMARY KEY
  // columns and have a NULL sql, which the query helper renders as "<null>".
  const Rows expected = {
      {"table", "saved_prompts", "saved_prompts", saved_prompts_sql},
      {"index", "sqlite_autoindex_saved_prompts_1", "saved_prompts", "<null>"},
      {"index", "sqlite_autoindex_tasks_1", "tasks", "<null>"},
      {"table", "tasks", "tasks", tasks_sql},
      {"index", "tasks_created_at", "tasks", "CREATE INDEX tasks_created_at ON tasks(created_at, status)"},
  };
  EXPECT_EQ(query(handle(), "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"), expected);

  // A fresh file must load as an empty table with an empty order rather than as an error.
  const LoadResult loaded = load_tasks(*db_);
  ASSERT_TRUE(loaded.tasks.has_value()) << loaded.error;
  EXPECT_TRUE(loaded.tasks->table.empty());
  EXPECT_TRUE(loaded.tasks->order.empty());
}

TEST_F(DatabaseTest, TableInfoListsTheColumnsInOrder) {
  ASSERT_NO_FATAL_FAILURE(open());
  // name, type, notnull, default, pk
  const Rows tasks = {
      {"id", "TEXT", "0", "<null>", "1"},        {"mode", "TEXT", "1", "<null>", "0"},
      {"prompt", "TEXT", "1", "<null>", "0"},    {"resolution", "TEXT", "1", "<null>", "0"},
      {"seed", "INTEGER", "1", "-1", "0"},       {"aspect_ratio", "TEXT", "0", "<null>", "0"},
      {"ref_image", "TEXT", "0", "<null>", "0"}, {"status", "TEXT", "1", "<null>", "0"},
      {"progress", "INTEGER", "1", "0", "0"},    {"image", "TEXT", "0", "<null>", "0"},
      {"error", "TEXT", "0", "<null>", "0"},     {"created_at", "INTEGER", "1", "strftime('%s', 'now')", "0"},
  };
  // dflt_value is the default's SQL text, so seed shows -1 and created_at shows the strftime
  // expression. id is not NOT NULL here because a TEXT primary key does not imply it.
  EXPECT_EQ(query(handle(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('tasks')"), tasks);
  const Rows saved_prompts = {
      {"id", "TEXT", "0", "<null>", "1"},
      {"prompt", "TEXT", "1", "<null>", "0"},
      {"created_at", "INTEGER", "1", "strftime('%s', 'now')", "0"},
  };
  EXPECT_EQ(query(handle(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('saved_prompts')"),
            saved_prompts);
}

TEST_F(DatabaseTest, OldTasksTableGainsSeedAndReopeningChangesNothing) {
  {
    // The table is written in the older layout through a separate connection. That connection
    // closes at the end of the block, before open() touches the file.
    Database raw = raw_connection();
    exec(raw.handle(), old_tasks_table);
    exec(raw.handle(),
         "INSERT INTO tasks (id, mode, prompt, resolution, aspect_ratio, status, progress, image, error, created_at) "
         "VALUES ('A', 'txt2img', 'a cat', '1k', '1:1', 'completed', 100, 'data:image/jpeg;base64,AAAA', NULL, 10), "
         "('B', 'txt2img', 'a dog', '2k', NULL, 'failed', 30, NULL, 'boom', 20)");
  }
  // Opening is expected to add seed to the existing table and to fill both old rows with its
  // default.
  ASSERT_NO_FATAL_FAILURE(open());

  const Rows columns = query(handle(), "SELECT name FROM pragma_table_info('tasks')");
  // There are 12 columns: the 11 older ones plus seed. Seed comes last here, unlike in a new file
  // where it follows resolution.
  ASSERT_EQ(columns.size(), 12u);
  EXPECT_EQ(columns.back(), std::vector<std::string>{"seed"});
  // typeof confirms the filled-in -1 is stored as an integer, not as text.
  EXPECT_EQ(query(handle(), "SELECT id, seed, typeof(seed) FROM tasks ORDER BY id"),
            (Rows{{"A", "-1", "integer"}, {"B", "-1", "integer"}}));

  const LoadResult loaded = load_tasks(*db_);
  ASSERT_TRUE(loaded.tasks.has_value()) << loaded.error;
  // A comes before B because their created_at values are 10 and 20.
  ASSERT_EQ(loaded.tasks->order, (std::vector<std::string>{"A", "B"}));
  const Task& a = loaded.tasks->table.at("A");
  EXPECT_EQ(a.seed, -1);
  EXPECT_EQ(a.prompt, "a cat");
  EXPECT_EQ(a.aspect_ratio, "1:1");
  EXPECT_EQ(a.status, TaskStatus::completed);
  // has_image comes from the image column being non-NULL; the test checks only the flag here, not
  // the text.
  EXPECT_TRUE(a.has_image);
  const Task& b = loaded.tasks->table.at("B");
  EXPECT_EQ(b.seed, -1);
  EXPECT_EQ(b.error, "boom");
  // A NULL aspect_ratio loads as nullopt rather than as an empty string.
  EXPECT_EQ(b.aspect_ratio, std::nullopt);

  // A second open must be a no-op: the dump is identical and seed appears once. The page size
  // stays at 4096, because SQLite applies page_size only to a file that has no content yet.
  const Rows before = dump(handle());
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(dump(handle()), before);
  EXPECT_EQ(scalar(handle(), "SELECT COUNT(*) FROM pragma_table_info('tasks') WHERE name = 'seed'"), "1");
  // An existing file keeps its page size.
  EXPECT_EQ(scalar(handle(), "PRAGMA page_size"), "4096");
}

// The same no-op rule holds for a file created by open() and then filled through insert_task and
// insert_saved_prompt.
TEST_F(DatabaseTest, ReopeningAFilledDatabaseChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(open());
  Task task;
  task.id = "T1";
  task.prompt = "p";
  task.resolution = "1k";
  task.image = "data:x";
  task.has_image = true;
  task.status = TaskStatus::completed;
  task.progress = 100;
  // insert_task returns the number of rows it changed, here 1.
  ASSERT_EQ(insert_task(*db_, task), 1);
  ASSERT_EQ(insert_saved_prompt(*db_, "P1", "saved"), 1);
  const Rows before = dump(handle());

  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(dump(handle()), before);
}

// SQLite compares column names without regard to letter case, so this table's SEED counts as seed.
// The open is expected to fail with SQLite's duplicate-column error rather than succeed or add a
// second column.
TEST_F(DatabaseTest, SeedColumnInOtherLetterCaseMakesOpenFail) {
  {
    Database raw = raw_connection();
    exec(raw.handle(),
         "CREATE TABLE tasks (id TEXT PRIMARY KEY, mode TEXT NOT NULL, prompt TEXT NOT NULL, resolution TEXT NOT "
         "NULL, SEED INTEGER, status TEXT NOT NULL, progress INTEGER NOT NULL DEFAULT 0, image TEXT, error TEXT, "
         "created_at INTEGER NOT NULL DEFAULT 0)");
  }
  const OpenResult result = open_database(db_path());
  EXPECT_FALSE(result.db.has_value());
  EXPECT_NE(result.error.find("duplicate column name"), std::string::npos) << result.error;
}

// Each case puts something at the path that SQLite cannot use as a database, and expects the
// returned error to contain SQLite's own message.
TEST_F(DatabaseTest, UnusableFilesMakeOpenFailWithSqlitesMessage) {
  struct Case {
    const char* name;
    void (*prepare)(const std::filesystem::path& path);
    const char* message;
  };
  const Case cases[] = {
      {"directory", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
       "unable to open database file"},
      {"not a database",
       [](const std::filesystem::path& path) {
         // The file is longer than one default page and begins with 'x' bytes instead of a SQLite
         // header.
         std::ofstream(path) << std::string(4096, 'x') << "this is a text file, not a database\n";
       },
       "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path path = dir_ / (std::string(c.name) + ".db");
    c.prepare(path);
    // A directory has no size to record, so 0 is used, and the size check after the failed open
    // applies only to regular files. A failed open must not write into an existing file.
    const auto size_before = std::filesystem::is_regular_file(path) ? std::filesystem::file_size(path) : 0;

    const OpenResult result = open_database(path.string());
    EXPECT_FALSE(result.db.has_value());
    EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(std::filesystem::file_size(path), size_before);
    }
  }

  // A path under a missing directory must fail with some message, but its wording isn't fixed.
  const OpenResult missing_dir = open_database((dir_ / "no-such-dir" / "tasks.db").string());
  EXPECT_FALSE(missing_dir.db.has_value());
  EXPECT_FALSE(missing_dir.error.empty());
}

TEST_F(DatabaseTest, OpenWaitsOutABrieflyHeldLock) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Closing the test's own connection after creating the schema leaves `other` as the only other
  // user of the file.
  db_.reset();

  Database other = raw_connection();
  // The exclusive transaction with a pending insert blocks every other connection until the thread
  // commits it 300 ms later.
  exec(other.handle(), "BEGIN EXCLUSIVE");
  exec(other.handle(), "INSERT INTO saved_prompts (id, prompt) VALUES ('P', 'held')");
  // Without a busy time-out the schema statements of open_database fail at once with "database is locked".
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec(other.handle(), "COMMIT");
  });
  // open_database must keep retrying while the lock is held, succeed once the commit lands, and
  // then see the row that the other connection committed.
  OpenResult result = open_database(db_path());
  // The thread is joined before any ASSERT can return early. A joinable std::thread destroyed
  // without a join would call std::terminate.
  release.join();
  ASSERT_TRUE(result.db.has_value()) << result.error;
  Database db = std::move(*result.db);
  EXPECT_EQ(scalar(db.handle(), "SELECT prompt FROM saved_prompts"), "held");
}

// Waits the full five-second busy time-out once.
TEST_F(DatabaseTest, LoadFailsWhileAnotherConnectionHoldsTheLock) {
  ASSERT_NO_FATAL_FAILURE(open());
  Database other = raw_connection();
  exec(other.handle(), "BEGIN EXCLUSIVE");
  exec(other.handle(), "INSERT INTO saved_prompts (id, prompt) VALUES ('P', 'held')");

  // The lock is never released during this call, so load_tasks is expected to give up with
  // SQLite's locked error rather than return a partial table.
  const LoadResult loaded = load_tasks(*db_);
  EXPECT_FALSE(loaded.tasks.has_value());
  EXPECT_NE(loaded.error.find("database is locked"), std::string::npos) << loaded.error;
  // Rolling back discards the held insert and frees the file before both connections go out of
  // scope.
  exec(other.handle(), "ROLLBACK");
}

// Fixture for conversion tests. The loose table lets a row hold values that the declared schema
// would coerce or reject, so load_tasks itself must catch them.
class LoadTest : public test::StoreTest {
 protected:
  // Creates the loose `tasks` table by hand, then opens it through open_database.
  void open_loose() {
    {
      Database raw = raw_connection();
      exec(raw.handle(), loose_tasks_table);
    }
    ASSERT_NO_FATAL_FAILURE(open());
  }

  // Inserts one row: a valid completed task except for the columns overridden in `values` (SQL
  // expressions keyed by column name).
  void insert_row(const std::map<std::string, std::string>& values) {
    // The defaults form one valid completed task. Values are SQL expressions pasted into the
    // statement verbatim, so text values carry their own quotes.
    std::map<std::string, std::string> row = {
        {"id", "'T'"},       {"mode", "'txt2img'"},     {"prompt", "'p'"},     {"resolution", "'1k'"},
        {"seed", "7"},       {"aspect_ratio", "'1:1'"}, {"ref_image", "NULL"}, {"status", "'completed'"},
        {"progress", "100"}, {"image", "NULL"},         {"error", "NULL"},     {"created_at", "1"},
    };
    // An override replaces the default with the same column name. A key that is not a column would
    // add that name to the INSERT.
    for (const auto& [column, value] : values) row[column] = value;
    std::string columns;
    std::string exprs;
    // The std::map gives the columns in name order for both the column list and the value list, so
    // each value lines up with its column.
    for (const auto& [column, value] : row) {
      columns += (columns.empty() ? "" : ", ") + column;
      exprs += (exprs.empty() ? "" : ", ") + value;
    }
    exec(handle(), "INSERT INTO tasks (" + columns + ") VALUES (" + exprs + ")");
  }
};

// Only the five exact lowercase texts map to their statuses. Anything else loads as failed,
// including a capitalised word, a trailing space, an empty text, other spellings and an unknown
// word.
TEST_F(LoadTest, StatusTextsMatchExactlyAndEverythingElseIsFailed) {
  ASSERT_NO_FATAL_FAILURE(open_loose());
  const std::pair<const char*, TaskStatus> cases[] = {
      {"queued", TaskStatus::queued},       {"processing", TaskStatus::processing},
      {"completed", TaskStatus::completed}, {"cancelled", TaskStatus::cancelled},
      {"failed", TaskStatus::failed},       {"running", TaskStatus::failed},
      {"Completed", TaskStatus::failed},    {"", TaskStatus::failed},
      {"queued ", TaskStatus::failed},      {"canceled", TaskStatus::failed},
  };
  int n = 0;
  for (const auto& [text, status] : cases) {
    // Ids S0..S9 with created_at equal to the case index keep the rows, and their lookups, in case
    // order.
    insert_row({{"id", "'S" + std::to_string(n) + "'"},
                {"status", std::string("'") + text + "'"},
                {"created_at", std::to_string(n)}});
    ++n;
  }
  // This snapshot shows afterwards that load_tasks writes nothing back, even for the unknown
  // statuses it turns into failed.
  const Rows before = test::query(handle(), "SELECT * FROM tasks ORDER BY rowid");

  const LoadResult loaded = load_tasks(*db_);
  ASSERT_TRUE(loaded.tasks.has_value()) << loaded.error;
  n = 0;
  for (const auto& [text, status] : cases) {
    SCOPED_TRACE(std::string("status '") + text + "'");
    EXPECT_EQ(loaded.tasks->table.at("S" + std::to_string(n)).status, status);
    ++n;
  }
  // The load changes no stored row: queued and processing tasks stay as they are.
  EXPECT_EQ(test::query(handle(), "SELECT * FROM tasks ORDER BY rowid"), before);
}

// A single unconvertible row fails the whole load. The error must contain "row 2", since BAD is
// both the second row inserted and the second by created_at, and it must contain "column <name>:".
TEST_F(LoadTest, RowThatDoesNotConvertFailsTheWholeLoadAndNamesRowAndColumn) {
  ASSERT_NO_FATAL_FAILURE(open_loose());
  struct Case {
    std::string column;
    std::string value;
  };
  // Each case breaks one column of BAD in one of these ways: the wrong storage class, NULL in a
  // required column, invalid UTF-8 in a text, or a progress just outside the signed 32-bit range.
  // The wrong classes are integer, real or blob where text is expected, and text or real where an
  // integer is expected.
  const Case cases[] = {
      {"id", "NULL"},
      {"id", "5"},
      {"id", "CAST(X'C328' AS TEXT)"},  // bad continuation byte
      {"mode", "NULL"},
      {"mode", "X'6D'"},
      {"prompt", "42"},
      {"prompt", "NULL"},
      {"prompt", "CAST(X'C0AF' AS TEXT)"},  // overlong '/'
      // A bad byte inside an 8-byte block, between ASCII runs.
      {"prompt", "CAST('" + std::string(37, 'a') + "' || X'FF' || '" + std::string(30, 'a') + "' AS TEXT)"},
      {"resolution", "CAST(X'EDA080' AS TEXT)"},  // surrogate
      {"resolution", "2.5"},
      {"seed", "NULL"},
      {"seed", "'7'"},
      {"seed", "7.0"},
      {"aspect_ratio", "3"},
      {"aspect_ratio", "CAST(X'F4908080' AS TEXT)"},  // above U+10FFFF
      {"status", "NULL"},
      {"status", "1"},
      {"progress", "NULL"},
      {"progress", "2147483648"},
      {"progress", "-2147483649"},
      {"progress", "'50'"},
      {"progress", "50.0"},
      {"image", "1"},
      {"image", "1.5"},
      {"image", "X'00'"},
      {"error", "0"},
      {"error", "CAST(X'E282' AS TEXT)"},  // truncated sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column + " = " + c.value);
    // The table is cleared so that each case starts with GOOD at created_at 1 and BAD at 2.
    exec(handle(), "DELETE FROM tasks");
    insert_row({{"id", "'GOOD'"}, {"created_at", "1"}});
    std::map<std::string, std::string> bad = {{"id", "'BAD'"}, {"created_at", "2"}};
    bad[c.column] = c.value;
    insert_row(bad);

    const LoadResult loaded = load_tasks(*db_);
    EXPECT_FALSE(loaded.tasks.has_value());
    EXPECT_NE(loaded.error.find("row 2"), std::string::npos) << loaded.error;
    EXPECT_NE(loaded.error.find("column " + c.column + ":"), std::string::npos) << loaded.error;
  }
}

TEST_F(LoadTest, EdgeValuesThatConvert) {
  ASSERT_NO_FATAL_FAILURE(open_loose());
  struct Case {
    std::map<std::string, std::string> values;
    void (*check)(const Task&);
  };
  // Progress is read as a 32-bit integer and then clamped to 0..100: 255 becomes 100 and the int32
  // minimum becomes 0. Seed takes the whole int64 range. Any non-NULL image, even an empty one,
  // sets has_image, and the image text is left unloaded. Empty aspect_ratio and error stay empty
  // strings rather than becoming nullopt. A blob ref_image and a text created_at do not stop the
  // row from loading.
  const Case cases[] = {
      {{{"progress", "2147483647"}}, [](const Task& t) { EXPECT_EQ(t.progress, 100); }},
      {{{"progress", "-2147483648"}}, [](const Task& t) { EXPECT_EQ(t.progress, 0); }},
      {{{"progress", "255"}}, [](const Task& t) { EXPECT_EQ(t.progress, 100); }},
      {{{"progress", "55"}}, [](const Task& t) { EXPECT_EQ(t.progress, 55); }},
      {{{"seed", "9223372036854775807"}},
       [](const Task& t) { EXPECT_EQ(t.seed, std::numeric_limits<std::int64_t>::max()); }},
      {{{"seed", "-9223372036854775808"}},
       [](const Task& t) { EXPECT_EQ(t.seed, std::numeric_limits<std::int64_t>::min()); }},
      {{{"image", "NULL"}},
       [](const Task& t) {
         EXPECT_FALSE(t.has_image);
         EXPECT_EQ(t.image, std::nullopt);
       }},
      {{{"image", "'data:image/jpeg;base64,AAAA'"}},
       [](const Task& t) {
         EXPECT_TRUE(t.has_image);
         EXPECT_EQ(t.image, std::nullopt);
       }},
      {{{"image", "''"}}, [](const Task& t) { EXPECT_TRUE(t.has_image); }},
      {{{"aspect_ratio", "NULL"}, {"error", "NULL"}},
       [](const Task& t) {
         EXPECT_EQ(t.aspect_ratio, std::nullopt);
         EXPECT_EQ(t.error, std::nullopt);
       }},
      {{{"aspect_ratio", "''"}, {"error", "''"}},
       [](const Task& t) {
         EXPECT_EQ(t.aspect_ratio, "");
         EXPECT_EQ(t.error, "");
       }},
      {{{"prompt", "'" + std::string(37, 'a') + "日本語 🎨'"}, {"resolution", "''"}},
       [](const Task& t) {
         EXPECT_EQ(t.prompt, std::string(37, 'a') + "日本語 🎨");
         EXPECT_EQ(t.resolution, "");
       }},
      {{{"mode", "'img2img'"}}, [](const Task& t) { EXPECT_EQ(t.status, TaskStatus::completed); }},
      {{{"ref_image", "X'00'"}, {"created_at", "'not a time'"}}, [](const Task& t) { EXPECT_EQ(t.seed, 7); }},
  };
  // Every case loads a table that holds only its own row, with id T.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    exec(handle(), "DELETE FROM tasks");
    insert_row(cases[i].values);
    const LoadResult loaded = load_tasks(*db_);
    ASSERT_TRUE(loaded.tasks.has_value()) << loaded.error;
    ASSERT_EQ(loaded.tasks->order, std::vector<std::string>{"T"});
    cases[i].check(loaded.tasks->table.at("T"));
  }
}

TEST_F(LoadTest, FullRowConvertsFieldByField) {
  // This test uses the real schema instead of the loose one, so ref_image and created_at take
  // their column defaults.
  ASSERT_NO_FATAL_FAILURE(open());
  exec(handle(),
       "INSERT INTO tasks (id, mode, prompt, resolution, seed, aspect_ratio, status, progress, image, error) VALUES "
       "('01ARZ3NDEKTSV4RRFFQ69G5FAV', 'txt2img', 'a red fox', '2k', 123456789012, '16:9', 'processing', 40, NULL, "
       "'partial')");
  const LoadResult loaded = load_tasks(*db_);
  ASSERT_TRUE(loaded.tasks.has_value()) << loaded.error;
  const Task expected{.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                      .prompt = "a red fox",
                      .resolution = "2k",
                      .aspect_ratio = "16:9",
                      .image = std::nullopt,
                      .error = "partial",
                      .seed = 123456789012,
                      .has_image = false,
                      .status = TaskStatus::processing,
                      .progress = 40};
  // The whole Task is compared at once, so every field, including has_image and the absent image
  // text, must match.
  EXPECT_EQ(loaded.tasks->table.at(expected.id), expected);
  EXPECT_EQ(loaded.tasks->table.size(), 1u);
}

// Rows are inserted out of order, and order must come back sorted by created_at ascending, with
// the negative value first and 1700000000 last.
TEST_F(LoadTest, TasksComeOldestFirstByCreatedAt) {
  ASSERT_NO_FATAL_FAILURE(open_loose());
  insert_row({{"id", "'C'"}, {"created_at", "300"}});
  insert_row({{"id", "'A'"}, {"created_at", "100"}});
  insert_row({{"id", "'D'"}, {"created_at", "1700000000"}});
  insert_row({{"id", "'B'"}, {"created_at", "200"}});
  insert_row({{"id", "'Z'"}, {"created_at", "-5"}});

  const LoadResult loaded = load_tasks(*db_);
  ASSERT_TRUE(loaded.tasks.has_value()) << loaded.error;
  EXPECT_EQ(loaded.tasks->order, (std::vector<std::string>{"Z", "A", "B", "C", "D"}));
  EXPECT_EQ(loaded.tasks->table.size(), 5u);
  for (const auto& id : loaded.tasks->order) EXPECT_EQ(loaded.tasks->table.at(id).id, id);
}

// An extra BLOB column holding bytes no column expects does not affect loading. Dropping error
// makes the load fail with SQLite's "no such column" message, which shows that load_tasks asks for
// its columns by name.
TEST_F(LoadTest, ExtraColumnsAreIgnoredAndAMissingColumnFails) {
  ASSERT_NO_FATAL_FAILURE(open());
  exec(handle(), "ALTER TABLE tasks ADD COLUMN note BLOB");
  exec(handle(),
       "INSERT INTO tasks (id, mode, prompt, resolution, status, note) "
       "VALUES ('X', 'txt2img', 'p', '1k', 'queued', X'FFFF')");
  LoadResult loaded = load_tasks(*db_);
  ASSERT_TRUE(loaded.tasks.has_value()) << loaded.error;
  EXPECT_EQ(loaded.tasks->order, std::vector<std::string>{"X"});

  exec(handle(), "ALTER TABLE tasks DROP COLUMN error");
  loaded = load_tasks(*db_);
  EXPECT_FALSE(loaded.tasks.has_value());
  EXPECT_NE(loaded.error.find("no such column: error"), std::string::npos) << loaded.error;
}

// Moving a Database, by construction or by assignment, leaves the source with a null handle and
// gives the target the original pointer. The connection still answers queries after two moves.
TEST(DatabaseHandle, MoveTransfersTheConnection) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  Database a(raw);
  Database b(std::move(a));
  EXPECT_EQ(a.handle(), nullptr);
  EXPECT_EQ(b.handle(), raw);
  Database c(nullptr);
  c = std::move(b);
  EXPECT_EQ(b.handle(), nullptr);
  EXPECT_EQ(c.handle(), raw);
  EXPECT_EQ(scalar(c.handle(), "SELECT 1 + 1"), "2");
}

}  // namespace
}  // namespace lumaforge
