// Start-up of the service over an existing tasks.db: the time from fork to the start-up line on
// standard output, and the resident memory right then and half a second later. Each round starts
// the binary afresh in DIR and kills it by its pid afterwards.
//
// Usage: startup_time BINARY DIR ROUNDS PORT
// Prints the output of the first round and "SAMPLE <ms> <rss KiB> <settled rss KiB>" per round.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_support.hpp"

namespace bench = lumaforge::bench;

namespace {

constexpr std::string_view started_text = "服务启动";
constexpr int limit_ms = 60'000;

int run_once(const char* binary, const char* dir, const char* port, bool show_output) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const std::int64_t began = bench::now_ns();
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (::chdir(dir) != 0) ::_exit(127);
    ::execl(binary, binary, "-port", port, "-key", "bench-key", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string output;
  bool started = false;
  while (!started) {
    pollfd fd{pipe_fds[0], POLLIN, 0};
    const int elapsed_ms = static_cast<int>((bench::now_ns() - began) / 1'000'000);
    if (elapsed_ms > limit_ms || ::poll(&fd, 1, limit_ms - elapsed_ms) <= 0) break;
    char chunk[4096];
    const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    output.append(chunk, static_cast<std::size_t>(got));
    started = output.find(started_text) != std::string::npos;
  }
  const double ms = static_cast<double>(bench::now_ns() - began) / 1e6;
  const long rss_kib = bench::resident_kib(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long settled_kib = bench::resident_kib(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipe_fds[0]);
  if (!started) {
    std::fprintf(stderr, "startup_time: no start-up line; output: %s\n", output.c_str());
    return 1;
  }
  if (show_output) std::printf("OUTPUT %s", output.c_str());
  std::printf("SAMPLE %.1f %ld %ld\n", ms, rss_kib, settled_kib);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: startup_time BINARY DIR ROUNDS PORT\n");
    return 2;
  }
  const int rounds = std::atoi(argv[3]);
  for (int round = 0; round < rounds; ++round) {
    if (run_once(argv[1], argv[2], argv[4], round == 0) != 0) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return 0;
}
