// Generation runs through the fake ModelScope, driven by one page.
//
//   task_runs memory PORT PID N MARKERS
//     Reads the service's resident memory, connects a page, adds N tasks whose prompts carry
//     MARKERS (e.g. "[img=2097152] [polls=1]"), waits until all of them are completed, closes the
//     page, waits a second and reads the resident memory again. Prints "RSS_START", "RSS_DONE" (all
//     completed, page still open), "RSS_END" and "SAMPLE delta_kib <KiB>" (end minus start).
//   task_runs latency PORT N MARKERS PAUSE_MS
//     Adds N tasks one after the other, each once the previous one has completed, and prints
//     "SAMPLE own_ms <ms>" per task: from sending "add_task" to the arrival of its completed
//     "task_updated", minus PAUSE_MS (the fixed pause before the first poll).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_support.hpp"

namespace bench = lumaforge::bench;

namespace {

constexpr std::size_t head_limit = 1024;

std::string add_task_text(int n, const std::string& markers) {
  return R"({"type":"add_task","prompt":"bench )" + std::to_string(n) + " " + markers +
         R"(","resolution":"2k","aspect_ratio":"1:1","mode":"txt2img"})";
}

// The id and status of a task message ("task_added" or "task_updated"), read from the start of its text.
struct TaskEvent {
  std::string type;
  std::string id;
  std::string status;
};

TaskEvent read_event(bench::WsClient& page) {
  const bench::MessageInfo info = page.skip_message(head_limit);
  TaskEvent event;
  event.type = bench::message_type(info.head);
  if (event.type == "task_added" || event.type == "task_updated") {
    event.id = bench::json_string_member(info.head, "id");
    event.status = bench::json_string_member(info.head, "status");
    if (event.id.empty() || event.status.empty()) throw std::runtime_error("unreadable " + event.type);
  }
  return event;
}

int run_memory(std::uint16_t port, int pid, int count, const std::string& markers) {
  const long start_kib = bench::resident_kib(pid);
  const std::int64_t began = bench::now_ns();
  bench::WsClient page(port);
  for (int m = 0; m < 3; ++m) page.skip_message(0);
  for (int n = 1; n <= count; ++n) page.send_text(add_task_text(n, markers));
  int completed = 0;
  while (completed < count) {
    const TaskEvent event = read_event(page);
    if (event.type != "task_updated") continue;
    if (event.status == "completed") ++completed;
    if (event.status == "failed" || event.status == "cancelled") {
      throw std::runtime_error("task " + event.id + " ended " + event.status);
    }
  }
  const double elapsed_s = static_cast<double>(bench::now_ns() - began) / 1e9;
  const long done_kib = bench::resident_kib(pid);
  page.close();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long end_kib = bench::resident_kib(pid);
  std::printf("TASKS %d in %.1f s\nRSS_START %ld\nRSS_DONE %ld\nRSS_END %ld\nSAMPLE delta_kib %ld\n", count, elapsed_s,
              start_kib, done_kib, end_kib, end_kib - start_kib);
  return 0;
}

int run_latency(std::uint16_t port, int count, const std::string& markers, double pause_ms) {
  bench::WsClient page(port);
  for (int m = 0; m < 3; ++m) page.skip_message(0);
  for (int n = 1; n <= count; ++n) {
    const std::int64_t sent = bench::now_ns();
    page.send_text(add_task_text(n, markers));
    std::string id;
    for (;;) {
      const TaskEvent event = read_event(page);
      if (event.type == "task_added" && id.empty()) id = event.id;
      if (event.type != "task_updated" || event.id != id) continue;
      if (event.status == "completed") break;
      if (event.status == "failed" || event.status == "cancelled") {
        throw std::runtime_error("task " + id + " ended " + event.status);
      }
    }
    const double total_ms = static_cast<double>(bench::now_ns() - sent) / 1e6;
    std::printf("SAMPLE own_ms %.3f total_ms %.3f\n", total_ms - pause_ms, total_ms);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "memory" && argc == 6) {
      return run_memory(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]),
                        argv[5]);
    }
    if (mode == "latency" && argc == 6) {
      return run_latency(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4],
                         std::atof(argv[5]));
    }
    std::fprintf(stderr, "usage: task_runs memory PORT PID N MARKERS | task_runs latency PORT N MARKERS PAUSE_MS\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task_runs: %s\n", e.what());
    return 1;
  }
}
