// Fills the tasks table of an existing tasks.db (schema made by the service, e.g. `lumaforge -h`)
// with benchmark rows: K of N tasks completed with a JPEG of about B bytes as a Base64 data URL, the
// others failed or cancelled without an image. Ids are "01BENCH" followed by the 19-digit task
// number (1 is the oldest); created_at counts up by one second per task, ending now.
//
// Usage: seed_tasks <tasks.db> --tasks N --images K --image-bytes B [--image-out FILE]
//   --image-out writes the JPEG bytes of the first task with an image (the oldest) to FILE.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>

#include "support/padded_jpeg.hpp"
#include "util/base64.hpp"

namespace {

std::string task_id(long n) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%019ld", n);
  return std::string("01BENCH") + digits;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: seed_tasks <tasks.db> --tasks N --images K --image-bytes B [--image-out FILE]\n");
  std::exit(2);
}

bool check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "seed_tasks: %s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string path = argv[1];
  long tasks = 0;
  long images = 0;
  long image_bytes = 0;
  std::string image_out;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--tasks")
      tasks = std::atol(argv[i + 1]);
    else if (option == "--images")
      images = std::atol(argv[i + 1]);
    else if (option == "--image-bytes")
      image_bytes = std::atol(argv[i + 1]);
    else if (option == "--image-out")
      image_out = argv[i + 1];
    else
      usage();
  }
  if (tasks <= 0 || images < 0 || images > tasks || image_bytes < 0) usage();

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "seed_tasks: cannot open %s\n", path.c_str());
    return 1;
  }
  sqlite3_stmt* insert = nullptr;
  const char* sql =
      "INSERT INTO tasks (id, mode, prompt, resolution, seed, aspect_ratio, status, progress, image, error, "
      "created_at) VALUES (?1, 'txt2img', ?2, '2k', ?3, '1:1', ?4, ?5, ?6, ?7, ?8)";
  bool ok = check(db, sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), "begin") &&
            check(db, sqlite3_prepare_v2(db, sql, -1, &insert, nullptr), "prepare");

  std::string jpeg = lumaforge::testing::padded_jpeg(static_cast<std::size_t>(image_bytes));
  const std::int64_t newest = static_cast<std::int64_t>(std::time(nullptr));
  long images_made = 0;
  for (long n = 1; ok && n <= tasks; ++n) {
    // Spread the images evenly: task n holds one when the running share of K/N steps up.
    const bool with_image = (n * images) / tasks != ((n - 1) * images) / tasks;
    const std::string id = task_id(n);
    const std::string prompt = "bench task " + std::to_string(n) + ": a quiet lake at dawn, watercolor";
    std::string image;
    const char* status = "completed";
    int progress = 100;
    const char* error = nullptr;
    if (with_image) {
      // A distinct image per task: the task number goes into the first comment segment.
      const std::string mark = "task " + std::to_string(n) + " ";
      if (jpeg.size() > 24 + mark.size()) jpeg.replace(24, mark.size(), mark);
      image = "data:image/jpeg;base64," + lumaforge::base64_encode(jpeg);
      if (images_made++ == 0 && !image_out.empty()) {
        std::ofstream(image_out, std::ios::binary).write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
      }
    } else if (n % 2) {
      status = "failed";
      progress = 43;
      error = "图片生成失败";
    } else {
      status = "cancelled";
      progress = 25;
    }
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, prompt.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, n);
    sqlite3_bind_text(insert, 4, status, -1, SQLITE_STATIC);
    sqlite3_bind_int(insert, 5, progress);
    if (with_image)
      sqlite3_bind_text(insert, 6, image.data(), static_cast<int>(image.size()), SQLITE_STATIC);
    else
      sqlite3_bind_null(insert, 6);
    if (error)
      sqlite3_bind_text(insert, 7, error, -1, SQLITE_STATIC);
    else
      sqlite3_bind_null(insert, 7);
    sqlite3_bind_int64(insert, 8, newest - (tasks - n));
    ok = check(db, sqlite3_step(insert), "insert");
  }
  sqlite3_finalize(insert);
  ok = ok && check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit");
  sqlite3_close(db);
  if (!ok) return 1;
  std::printf("seeded %ld tasks, %ld with images of %zu bytes\n", tasks, images_made, jpeg.size());
  return 0;
}
