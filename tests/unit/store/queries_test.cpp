/*
 * Exercises each query function on a freshly opened store. The tests check the exact SQL text each
 * one prepares, what is written and read back, and the results for unknown ids, duplicates and
 * dropped tables. They also cover the time windows of the statistics, saved prompts, and reading a
 * task's image text. QueriesTest opens the database in SetUp, so every test starts with empty
 * tables. StatementLog traces the connection to capture statement texts, and TimeZone changes TZ
 * for the length of one test.
 */
#include "store/queries.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "store_test_support.hpp"

namespace lumaforge {
namespace {

using test::exec;
using test::query;
using test::Rows;
using test::scalar;

class QueriesTest : public test::StoreTest {
 protected:
  // The base SetUp runs first. Wrapping open() in ASSERT_NO_FATAL_FAILURE ends the test at once if
  // opening fails.
  void SetUp() override {
    test::StoreTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(open());
  }

  Database& db() { return *db_; }
};

// The task is queued by default, with no image, aspect ratio or error.
Task make_task(std::string id, TaskStatus status = TaskStatus::queued) {
  Task task;
  task.id = std::move(id);
  task.prompt = "a lighthouse at dusk";
  task.resolution = "1k";
  task.seed = 42;
  task.status = status;
  return task;
}

// Collects the text of every statement run on a connection.
class StatementLog {
 public:
  // record is registered as the statement trace callback with this object as its context, so the
  // log must stay alive as long as the connection is traced. The destructor unregisters it.
  explicit StatementLog(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::record, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  // take hands back what was collected and empties the log, so each case sees only its own
  // statements.
  std::vector<std::string> take() { return std::exchange(texts_, {}); }

 private:
  static int record(unsigned, void* self, void* statement, void*) {
    // sqlite3_sql gives the prepared text with its ?N placeholders, not the bound values, so the
    // cases compare against the statement source.
    static_cast<StatementLog*>(self)->texts_.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> texts_;
};

TEST_F(QueriesTest, EachOperationRunsItsExactStatementText) {
  Task with_image = make_task("T1", TaskStatus::completed);
  with_image.image = "data:image/jpeg;base64,AAAA";
  with_image.has_image = true;
  // has_image stays true while the text is gone, which is the case of an image that is stored but
  // not held in memory.
  Task image_not_in_hand = with_image;
  image_not_in_hand.image.reset();
  std::string buffer;

  struct Case {
    const char* name;
    std::function<void()> run;
    std::vector<std::string> texts;
  };
  // When the text is absent, the update drops "image = ?3" but keeps ?4 and ?5, so the parameter
  // numbers do not shift. count_stats runs three counts, and the two image readers run the same
  // SELECT.
  const Case cases[] = {
      {"insert_task",
       [&] { insert_task(db(), with_image); },
       {"INSERT INTO tasks (id, mode, prompt, resolution, seed, aspect_ratio, status, progress, image, error)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"}},
      {"update_task",
       [&] { update_task(db(), with_image); },
       {"UPDATE tasks SET status = ?1, progress = ?2, image = ?3, error = ?4 WHERE id = ?5"}},
      {"update_task keeping the image",
       [&] { update_task(db(), image_not_in_hand); },
       {"UPDATE tasks SET status = ?1, progress = ?2, error = ?4 WHERE id = ?5"}},
      {"count_stats",
       [&] { count_stats(db()); },
       {"SELECT COUNT(*) FROM tasks WHERE status = 'completed'",
        "SELECT COUNT(*) FROM tasks WHERE status = 'completed' AND created_at >= strftime('%s', 'now', 'start of day')",
        "SELECT COUNT(*) FROM tasks WHERE status = 'completed' AND created_at >= strftime('%s', 'now', '-7 days')"}},
      {"task_image", [&] { task_image(db(), "T1"); }, {"SELECT image FROM tasks WHERE id = ?1"}},
      {"task_image_into", [&] { task_image_into(db(), "T1", buffer); }, {"SELECT image FROM tasks WHERE id = ?1"}},
      {"delete_task_row", [&] { delete_task_row(db(), "T1"); }, {"DELETE FROM tasks WHERE id = ?1"}},
      {"insert_saved_prompt",
       [&] { insert_saved_prompt(db(), "P1", "p"); },
       {"INSERT INTO saved_prompts (id, prompt) VALUES (?1, ?2)"}},
      {"saved_prompt_created_at",
       [&] { saved_prompt_created_at(db(), "P1"); },
       {"SELECT created_at FROM saved_prompts WHERE id = ?1"}},
      {"list_saved_prompts",
       [&] { list_saved_prompts(db()); },
       {"SELECT id, prompt, created_at FROM saved_prompts ORDER BY created_at DESC"}},
      {"delete_saved_prompt", [&] { delete_saved_prompt(db(), "P1"); }, {"DELETE FROM saved_prompts WHERE id = ?1"}},
  };
  // Tracing starts only here and the cases run in order. The insert therefore puts T1 in place
  // before the update and the image reads, and delete_task_row removes it afterwards.
  StatementLog log(handle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    EXPECT_EQ(log.take(), c.texts);
  }
}

TEST_F(QueriesTest, InsertWritesEveryFieldAndLoadReadsItBack) {
  Task task = make_task("01HZX0000000000000000000AA", TaskStatus::completed);
  task.aspect_ratio = "16:9";
  task.image = "data:image/jpeg;base64,/9j/4AAQ";
  task.has_image = true;
  task.error = "note";
  task.progress = 100;
  // A negative seed beyond 32 bits checks that the full 64-bit value is stored.
  task.seed = -987654321012;
  ASSERT_EQ(insert_task(db(), task), 1);

  // typeof checks the storage classes of seed, progress and created_at. The abs test requires
  // created_at to come from the column default, within five seconds of now. ref_image is never
  // written and stays NULL.
  EXPECT_EQ(
      query(handle(),
            "SELECT id, mode, prompt, resolution, seed, typeof(seed), aspect_ratio, ref_image, status, "
            "progress, typeof(progress), image, error, typeof(created_at), "
            "abs(created_at - strftime('%s', 'now')) <= 5 FROM tasks"),
      (Rows{{"01HZX0000000000000000000AA", "txt2img", "a lighthouse at dusk", "1k", "-987654321012", "integer", "16:9",
             "<null>", "completed", "100", "integer", "data:image/jpeg;base64,/9j/4AAQ", "note", "integer", "1"}}));

  const LoadResult loaded = load_tasks(db());
  ASSERT_TRUE(loaded.tasks.has_value()) << loaded.error;
  Task expected = task;
  expected.image.reset();  // the image text stays in the database
  EXPECT_EQ(loaded.tasks->table.at(task.id), expected);
}

// An empty prompt is stored as empty text, not NULL, while a nullopt aspect_ratio, image and error
// are each stored as NULL.
TEST_F(QueriesTest, InsertOfANewTaskStoresNullsAndADuplicateIdFails) {
  Task task = make_task("T1");
  task.prompt = "";
  ASSERT_EQ(insert_task(db(), task), 1);
  EXPECT_EQ(query(handle(), "SELECT typeof(prompt), typeof(aspect_ratio), typeof(image), typeof(error) FROM tasks"),
            (Rows{{"text", "null", "null", "null"}}));

  Task other = make_task("T1", TaskStatus::failed);
  other.prompt = "different";
  // A second insert with the same primary key returns nullopt and leaves the first row's prompt
  // and status as they were.
  EXPECT_EQ(insert_task(db(), other), std::nullopt);
  EXPECT_EQ(query(handle(), "SELECT prompt, status FROM tasks"), (Rows{{"", "queued"}}));
}

// When the text is present it is always written. When it is absent, has_image decides: a set flag
// keeps the stored text and a clear flag sets it to NULL. The prompt is never written by an
// update, and a nullopt error overwrites the old one with NULL.
TEST_F(QueriesTest, UpdateWritesTheImageOnlyWhenItIsInHand) {
  struct Case {
    const char* name;
    std::optional<std::string> image;
    bool has_image;
    std::string stored_image;  // after the update
  };
  const Case cases[] = {
      {"flag set, text absent: stored image kept", std::nullopt, true, "data:old"},
      {"flag clear, text absent: image cleared", std::nullopt, false, "<null>"},
      {"text present: image replaced", "data:new", true, "data:new"},
      {"text present, flag clear: image replaced", "data:new", false, "data:new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(handle(), "DELETE FROM tasks");
    Task stored = make_task("T1", TaskStatus::completed);
    stored.image = "data:old";
    stored.progress = 100;
    stored.error = "old error";
    ASSERT_EQ(insert_task(db(), stored), 1);

    Task changed = make_task("T1", TaskStatus::failed);
    changed.image = c.image;
    changed.has_image = c.has_image;
    changed.progress = 70;
    changed.error = std::nullopt;
    changed.prompt = "not written by an update";
    EXPECT_EQ(update_task(db(), changed), 1);
    EXPECT_EQ(query(handle(), "SELECT status, progress, image, error, prompt FROM tasks"),
              (Rows{{"failed", "70", c.stored_image, "<null>", "a lighthouse at dusk"}}));
  }
}

// An update or delete that matches nothing returns 0 changed rows rather than nullopt. Deleting
// the same id twice gives 1 and then 0.
TEST_F(QueriesTest, UpdateAndDeleteOfAnUnknownIdChangeNoRowWithoutFailing) {
  ASSERT_EQ(insert_task(db(), make_task("KEEP")), 1);
  EXPECT_EQ(update_task(db(), make_task("NOPE", TaskStatus::cancelled)), 0);
  EXPECT_EQ(delete_task_row(db(), "NOPE"), 0);
  EXPECT_EQ(query(handle(), "SELECT id, status FROM tasks"), (Rows{{"KEEP", "queued"}}));

  ASSERT_EQ(insert_task(db(), make_task("GONE")), 1);
  EXPECT_EQ(delete_task_row(db(), "GONE"), 1);
  EXPECT_EQ(delete_task_row(db(), "GONE"), 0);
  EXPECT_EQ(query(handle(), "SELECT id FROM tasks"), (Rows{{"KEEP"}}));
}

// With both tables dropped, every statement fails. The change counts become nullopt, and the rest
// fall back to fixed values: the zero stats, 0 for created_at and an empty list. task_image_into
// returns false and clears its buffer.
TEST_F(QueriesTest, FailuresComeBackAsValues) {
  exec(handle(), "DROP TABLE tasks; DROP TABLE saved_prompts");
  EXPECT_EQ(insert_task(db(), make_task("T1")), std::nullopt);
  EXPECT_EQ(update_task(db(), make_task("T1")), std::nullopt);
  EXPECT_EQ(delete_task_row(db(), "T1"), std::nullopt);
  EXPECT_EQ(count_stats(db()), (TaskStats{0, 0, 50, 0}));
  EXPECT_EQ(insert_saved_prompt(db(), "P1", "p"), std::nullopt);
  EXPECT_EQ(saved_prompt_created_at(db(), "P1"), 0);
  EXPECT_EQ(delete_saved_prompt(db(), "P1"), std::nullopt);
  EXPECT_TRUE(list_saved_prompts(db()).empty());
  EXPECT_EQ(task_image(db(), "T1"), std::nullopt);
  std::string buffer = "stale";
  EXPECT_FALSE(task_image_into(db(), "T1", buffer));
  EXPECT_TRUE(buffer.empty());
}

// Sets TZ for the duration of a test and restores it.
class TimeZone {
 public:
  // The previous TZ is saved, or its absence is noted, and tzset makes the C library read the new
  // value at once.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    // The destructor restores the saved TZ, or removes TZ if there was none, and calls tzset
    // again.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The first field counts every completed task, the second those since UTC midnight today, and the
// fourth those within the last seven times 24 hours. For example, start of day minus 1 second
// falls in the week but not today. The window starts are inclusive, a future time counts in all
// three, and any non-completed status counts in none.
TEST_F(QueriesTest, StatisticsWindowsFollowUtcMidnightAndSevenTimesTwentyFourHours) {
  // Fourteen hours ahead of UTC: a day boundary taken from local time would be off by that much.
  TimeZone far_east("XYZ-14");
  struct Case {
    TaskStatus status;
    const char* created_at;  // SQL expression
    TaskStats expected;
  };
  const TaskStats all{1, 1, 50, 1};
  const TaskStats week_only{1, 0, 50, 1};
  const TaskStats total_only{1, 0, 50, 0};
  const TaskStats none{0, 0, 50, 0};
  const Case cases[] = {
      {TaskStatus::completed, "strftime('%s', 'now')", all},
      {TaskStatus::completed, "strftime('%s', 'now', 'start of day')", all},
      {TaskStatus::completed, "strftime('%s', 'now', 'start of day') - 1", week_only},
      {TaskStatus::completed, "strftime('%s', 'now', '-7 days') + 1", week_only},
      {TaskStatus::completed, "strftime('%s', 'now', '-7 days') - 1", total_only},
      {TaskStatus::completed, "0", total_only},
      {TaskStatus::completed, "strftime('%s', 'now', '+1 day')", all},
      {TaskStatus::cancelled, "strftime('%s', 'now')", none},
      {TaskStatus::failed, "strftime('%s', 'now')", none},
      {TaskStatus::queued, "strftime('%s', 'now')", none},
      {TaskStatus::processing, "strftime('%s', 'now')", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(status_text(c.status)) + " created at " + c.created_at);
    exec(handle(), "DELETE FROM tasks");
    ASSERT_EQ(insert_task(db(), make_task("T1", c.status)), 1);
    // created_at is overwritten after the insert because insert_task leaves it to the column
    // default.
    exec(handle(), std::string("UPDATE tasks SET created_at = ") + c.created_at);
    EXPECT_EQ(count_stats(db()), c.expected);
  }
}

// The 60 completed tasks are all counted even though they exceed the 50 in the third field, which
// stays unchanged. The failed task and the 'Completed' row count nowhere.
TEST_F(QueriesTest, StatisticsCountEveryCompletedTaskAndDropDeletedOnes) {
  EXPECT_EQ(count_stats(db()), (TaskStats{0, 0, 50, 0}));
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(insert_task(db(), make_task("C" + std::to_string(i), TaskStatus::completed)), 1);
  ASSERT_EQ(insert_task(db(), make_task("F", TaskStatus::failed)), 1);
  // A status that only looks like completed does not count.
  exec(handle(),
       "INSERT INTO tasks (id, mode, prompt, resolution, status) VALUES ('X', 'txt2img', 'p', '1k', 'Completed')");
  EXPECT_EQ(count_stats(db()), (TaskStats{60, 60, 50, 60}));

  // Deleting a row removes it from all three counts.
  ASSERT_EQ(delete_task_row(db(), "C0"), 1);
  EXPECT_EQ(count_stats(db()), (TaskStats{59, 59, 50, 59}));
}

TEST_F(QueriesTest, SavedPromptsRoundTrip) {
  ASSERT_EQ(insert_saved_prompt(db(), "P1", "夕阳下的灯塔"), 1);
  // created_at comes from the column default and is in seconds. It must match the stored value and
  // lie within five seconds of now, and an unknown id gives 0.
  const std::int64_t created_at = saved_prompt_created_at(db(), "P1");
  EXPECT_EQ(std::to_string(created_at), scalar(handle(), "SELECT created_at FROM saved_prompts WHERE id = 'P1'"));
  EXPECT_LE(std::abs(created_at - std::stoll(scalar(handle(), "SELECT strftime('%s', 'now')"))), 5);
  EXPECT_EQ(saved_prompt_created_at(db(), "UNKNOWN"), 0);

  // A duplicate id fails and keeps the first prompt.
  EXPECT_EQ(insert_saved_prompt(db(), "P1", "again"), std::nullopt);
  EXPECT_EQ(scalar(handle(), "SELECT prompt FROM saved_prompts WHERE id = 'P1'"), "夕阳下的灯塔");

  // An empty id is stored as empty text, not as NULL.
  ASSERT_EQ(insert_saved_prompt(db(), std::string_view{}, "empty id"), 1);
  EXPECT_EQ(scalar(handle(), "SELECT typeof(id) FROM saved_prompts WHERE prompt = 'empty id'"), "text");

  EXPECT_EQ(delete_saved_prompt(db(), "UNKNOWN"), 0);
  EXPECT_EQ(delete_saved_prompt(db(), "P1"), 1);
  EXPECT_EQ(delete_saved_prompt(db(), "P1"), 0);
  EXPECT_EQ(delete_saved_prompt(db(), std::string_view{}), 1);
  EXPECT_TRUE(list_saved_prompts(db()).empty());
}

// Only rows with a text id, a valid UTF-8 text prompt and an integer created_at are listed, newest
// first. The other rows are skipped without failing the whole list, and a text created_at reads as
// 0.
TEST_F(QueriesTest, SavedPromptsListNewestFirstAndSkipUnreadableRows) {
  exec(handle(),
       "INSERT INTO saved_prompts (id, prompt, created_at) VALUES "
       "('OLD', 'old', 100), ('NEW', 'new', 300), ('MID', 'mid', 200), "
       "('TEXT_TIME', 'x', 'abc'), ('REAL_TIME', 'x', 250.5), (X'41', 'blob id', 150), "
       "('BAD_UTF8', CAST(X'FF' AS TEXT), 120), ('BLOB_PROMPT', X'41', 130)");
  const std::vector<SavedPrompt> expected = {{"NEW", "new", 300}, {"MID", "mid", 200}, {"OLD", "old", 100}};
  EXPECT_EQ(list_saved_prompts(db()), expected);
  EXPECT_EQ(saved_prompt_created_at(db(), "TEXT_TIME"), 0);
  EXPECT_EQ(saved_prompt_created_at(db(), "MID"), 200);
}

// The extra rows hold an image as text, as empty text, as NULL, as a blob, and as text with one
// invalid UTF-8 byte inside a long ASCII run.
class TaskImageTest : public QueriesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QueriesTest::SetUp());
    exec(handle(),
         "INSERT INTO tasks (id, mode, prompt, resolution, status, image) VALUES "
         "('DONE', 'txt2img', 'p', '1k', 'completed', 'data:image/jpeg;base64,QUJD'), "
         "('EMPTY', 'txt2img', 'p', '1k', 'completed', ''), "
         "('NO_IMAGE', 'txt2img', 'p', '1k', 'queued', NULL), "
         "('BLOB', 'txt2img', 'p', '1k', 'completed', X'4142'), "
         "('BAD_UTF8', 'txt2img', 'p', '1k', 'completed', CAST(printf('%.101c', 'A') || X'FF' || printf('%.100c', 'A') "
         "AS TEXT))");
  }
};

// Only text images come back, with an empty text as "". NULL, an unknown id, a blob and invalid
// UTF-8 all give nullopt, and then task_image_into returns false and leaves its buffer empty.
TEST_F(TaskImageTest, ReturnsTheStoredTextOrNothing) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"DONE", "data:image/jpeg;base64,QUJD"},
      {"EMPTY", ""},
      {"NO_IMAGE", std::nullopt},
      {"UNKNOWN", std::nullopt},
      {"BLOB", std::nullopt},
      {"BAD_UTF8", std::nullopt},
  };
  std::string buffer = "left over from an earlier, longer image";
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(task_image(db(), id), expected);
    EXPECT_EQ(task_image_into(db(), id, buffer), expected.has_value());
    EXPECT_EQ(buffer, expected.value_or(""));
    // Every case starts with stale content in the buffer, so a miss has to clear it and a hit has
    // to replace all of it.
    buffer = "left over from an earlier, longer image";
  }
}

// The text is about 3 MiB of ASCII, with a two-byte character inserted at byte 1000003 and a
// three-byte character at the end. It must round-trip exactly through update_task and both
// readers.
TEST_F(TaskImageTest, LargeImagesRoundTripThroughUpdate) {
  // A multi-megabyte Base64 text with non-ASCII characters placed around the 8-byte blocks.
  std::string image = "data:image/jpeg;base64," + std::string(3 * 1024 * 1024 + 3, 'Q');
  image.insert(1000003, "é");
  image += "末";
  Task task = make_task("DONE", TaskStatus::completed);
  task.image = image;
  task.has_image = true;
  task.progress = 100;
  ASSERT_EQ(update_task(db(), task), 1);

  EXPECT_EQ(task_image(db(), "DONE"), image);
  std::string buffer;
  ASSERT_TRUE(task_image_into(db(), "DONE", buffer));
  EXPECT_EQ(buffer, image);
  // A second read of the same image into the same buffer is expected to reuse its storage, so the
  // data pointer must not change.
  const char* reused = buffer.data();
  ASSERT_TRUE(task_image_into(db(), "DONE", buffer));
  EXPECT_EQ(buffer.data(), reused);
  EXPECT_EQ(buffer, image);
}

}  // namespace
}  // namespace lumaforge
