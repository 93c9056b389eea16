// The floor under the per-task figure on this machine: the least work any service must do for one
// generated task when every change of the task is stored durably, done here in a straight line with
// warm, reused buffers and nothing else running:
//   a durable INSERT of the queued task, a durable UPDATE to "processing",
//   receiving the 2 MiB image over loopback TCP, Base64 into a data URL,
//   a durable UPDATE storing that data URL, sending the data URL over loopback TCP to a reader.
// SQLite runs with the service's settings (64 KiB pages, default synchronous FULL) in the given
// journal mode: "delete" (SQLite's default, the service's) or "wal" (the cheapest durable mode).
//
// Usage: task_floor DIR MODE ROUNDS IMAGE_BYTES
// Prints "STEPS <mode> insert processing receive base64 image_commit send" (ms) and
// "SAMPLE <mode> <total ms>" per round, after two warm-up rounds that are not printed.
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "bench_support.hpp"
#include "util/base64.hpp"

namespace bench = lumaforge::bench;

namespace {

constexpr int warm_up_rounds = 2;

void check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql);
}

// Runs one write statement with text parameters ?1, ?2, ... bound from `texts`, as its own
// transaction (autocommit: the commit is durable when step returns).
void write(sqlite3* db, const char* sql, std::initializer_list<std::string_view> texts) {
  sqlite3_stmt* statement = nullptr;
  check(db, sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), sql);
  int index = 1;
  for (std::string_view text : texts) {
    sqlite3_bind_text64(statement, index++, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  const int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  check(db, rc, sql);
}

// A connected loopback TCP pair: `a` and `b` are the two ends.
struct SocketPair {
  int a = -1;
  int b = -1;
};

SocketPair loopback_pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback listener");
  }
  SocketPair pair;
  pair.a = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(pair.a, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("connect");
  pair.b = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (pair.b < 0) throw std::runtime_error("accept");
  return pair;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), 0);
    if (sent <= 0) throw std::runtime_error("send");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void receive_all(int fd, char* out, std::size_t count) {
  while (count != 0) {
    const ssize_t got = ::recv(fd, out, count, 0);
    if (got <= 0) throw std::runtime_error("recv");
    out += got;
    count -= static_cast<std::size_t>(got);
  }
}

double since_ms(std::int64_t start_ns) {
  return static_cast<double>(bench::now_ns() - start_ns) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: task_floor DIR delete|wal ROUNDS IMAGE_BYTES\n");
    return 2;
  }
  const std::string mode = argv[2];
  const int rounds = std::atoi(argv[3]);
  const std::size_t image_bytes = std::strtoul(argv[4], nullptr, 10);
  if ((mode != "delete" && mode != "wal") || rounds < 1 || image_bytes == 0) {
    std::fprintf(stderr, "task_floor: bad arguments\n");
    return 2;
  }
  try {
    const std::string path = std::string(argv[1]) + "/floor-" + mode + ".db";
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + path);
    exec(db, "PRAGMA page_size=65536");
    if (mode == "wal") exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=FULL");
    exec(db, "CREATE TABLE tasks (id TEXT PRIMARY KEY, prompt TEXT NOT NULL, status TEXT NOT NULL, image TEXT)");

    const SocketPair remote = loopback_pair();  // a: the image's sender, b: the service
    const SocketPair page = loopback_pair();    // a: the service, b: the page
    std::string image(image_bytes, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string received(image.size(), '\0');
    std::string url;
    url.reserve(32 + (image.size() + 2) / 3 * 4);
    std::string page_buffer(url.capacity(), '\0');

    for (int round = 0; round < warm_up_rounds + rounds; ++round) {
      const std::string id = "task-" + std::to_string(round);
      const std::int64_t start = bench::now_ns();
      write(db, "INSERT INTO tasks (id, prompt, status) VALUES (?1, ?2, 'queued')", {id, "a prompt"});
      const double inserted = since_ms(start);
      write(db, "UPDATE tasks SET status = 'processing' WHERE id = ?1", {id});
      const double processing = since_ms(start);
      std::thread sender([&] { send_all(remote.a, image); });
      receive_all(remote.b, received.data(), received.size());
      const double got = since_ms(start);
      url.assign("data:image/jpeg;base64,");
      lumaforge::base64_encode_append(url, received);
      const double encoded = since_ms(start);
      write(db, "UPDATE tasks SET status = 'completed', image = ?2 WHERE id = ?1", {id, url});
      const double stored = since_ms(start);
      std::thread reader([&] { receive_all(page.b, page_buffer.data(), url.size()); });
      send_all(page.a, url);
      reader.join();
      const double total = since_ms(start);
      sender.join();
      if (round < warm_up_rounds) continue;
      std::printf("STEPS %s %.3f %.3f %.3f %.3f %.3f %.3f\n", mode.c_str(), inserted, processing - inserted,
                  got - processing, encoded - got, stored - encoded, total - stored);
      std::printf("SAMPLE %s %.3f\n", mode.c_str(), total);
    }
    sqlite3_close(db);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "task_floor: %s\n", error.what());
    return 1;
  }
  return 0;
}
