/*
 * Checks two realtime helpers. select_task_page walks an id order from its newest end against a
 * table of tasks and pages the ids it finds. encode_task_list_append, which takes its image texts
 * from a lookup callback, must produce exactly the bytes that encode_server_message gives for a
 * TaskList whose images were filled in beforehand.
 */
#include <gtest/gtest.h>

#include <map>

#include "realtime/protocol.hpp"
#include "realtime/task_pages.hpp"

namespace lumaforge {
namespace {

// The status follows has_image: completed with the flag set, queued otherwise. The image text
// itself stays empty, so a test can supply it separately.
Task make_task(const std::string& id, bool has_image = false) {
  Task task;
  task.id = id;
  task.prompt = "p " + id;
  task.resolution = "1k";
  task.seed = 7;
  task.status = has_image ? TaskStatus::completed : TaskStatus::queued;
  task.has_image = has_image;
  return task;
}

std::vector<std::string> ids_of(const TaskPage& page) {
  std::vector<std::string> ids;
  for (const Task& task : page.tasks) ids.push_back(task.id);
  return ids;
}

TEST(SelectTaskPage, NewestFirstSkippingIdsWithoutATask) {
  std::unordered_map<std::string, Task> table;
  std::vector<std::string> order;
  for (int i = 1; i <= 7; ++i) {
    std::string id = "t" + std::to_string(i);
    order.push_back(id);
    if (i != 5) table.emplace(id, make_task(id));  // t5 is in the order but has no task
  }
  struct Case {
    std::uint32_t page;
    std::vector<std::string> ids;
  };
  // With a page size of 3, page 1 still holds three tasks because the missing t5 is passed over
  // rather than leaving a gap. Page 2 gets the remaining three, and page 3 is empty. The largest
  // uint32 page number is expected to come back empty as well.
  const std::vector<Case> cases = {
      {1, {"t7", "t6", "t4"}},
      {2, {"t3", "t2", "t1"}},
      {3, {}},
      {0, {"t7", "t6", "t4"}},  // page 0 reads as the first page
      {4294967295u, {}},
  };
  for (const Case& c : cases) {
    TaskPage page = select_task_page(order, table, c.page, 3);
    EXPECT_EQ(ids_of(page), c.ids) << "page " << c.page;
    // Seven ids are in the order and only six have a task, yet every page reports 7.
    EXPECT_EQ(page.total, 7u) << "the total counts ids, found or not";
  }
}

TEST(EncodeTaskList, ImagesFromASourceEncodeExactlyLikeFilledInTasks) {
  // "b" has no image at all, while "d" is flagged as having one that the source cannot find.
  std::vector<Task> tasks = {make_task("a", true), make_task("b"), make_task("c", true), make_task("d", true)};
  std::map<std::string, std::string> stored = {{"a", "data:image/jpeg;base64,QUJD"},
                                               {"c", std::string(100000, 'A')}};  // "d" has lost its row
  std::string via_source;
  std::string reused;
  encode_task_list_append(via_source, tasks, 61, 2, [&](const Task& task) -> std::optional<std::string_view> {
    auto found = stored.find(task.id);
    if (found == stored.end()) return std::nullopt;
    // Because every returned view points into this one buffer, the encoder must use each image
    // before it asks for the next.
    reused = found->second;  // the view is only valid until the next call
    return std::string_view(reused);
  });

  std::vector<Task> filled = tasks;
  filled[0].image = stored["a"];
  filled[2].image = stored["c"];
  // "d" keeps no image text in `filled`, so the encoder is expected to treat a nullopt from the
  // source like a task with no image text. The 100000-byte entry checks that a long image goes
  // through unchanged.
  EXPECT_EQ(via_source, encode_server_message(TaskList{filled, 61, 2}));
}

}  // namespace
}  // namespace lumaforge
