// How fast a small broadcast reaches the open pages while another page is receiving a large starting
// "task_list". P pages connect and take their starting messages. Each round one more page connects
// (in a thread of its own, reading as fast as it can) and, until its task_list has fully arrived,
// page 0 sends a "get_prompts" every interval; the service answers every page with a small
// "prompt_list". The latency of one arrival is its time minus the send time of the request it
// answers (the n-th prompt_list on a page answers the n-th request). Only requests sent between the
// new page's handshake and the last byte of its task_list count.
//
// Usage: broadcast_latency PORT [--pages P] [--rounds R] [--interval-us U]
// Prints "ROUND ..." lines, "SAMPLE p99 <ms>" per round and an "ALL ..." line.
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace bench = lumaforge::bench;

namespace {

enum class BigState : int { connecting, receiving, done, failed };

struct Round {
  std::vector<double> latencies_ms;  // of requests sent while the large list was arriving
  std::size_t requests = 0;
  double big_ms = 0;
};

// Reads every message that is ready on `page`; counts prompt_list arrivals into latencies.
void take_ready(bench::WsClient& page, std::size_t& arrived, const std::vector<std::int64_t>& sent,
                const std::vector<bool>& counted, Round& round) {
  do {
    const bench::MessageInfo info = page.skip_message(64);
    const std::int64_t now = bench::now_ns();
    if (bench::message_type(info.head) != "prompt_list") continue;
    if (arrived >= sent.size()) throw std::runtime_error("more prompt_list messages than requests");
    if (counted[arrived]) round.latencies_ms.push_back(static_cast<double>(now - sent[arrived]) / 1e6);
    ++arrived;
  } while (page.has_buffered());
}

Round run_round(std::uint16_t port, std::vector<bench::WsClient>& pages, std::vector<char>& storage,
                std::int64_t interval_ns) {
  Round round;
  std::atomic<BigState> state{BigState::connecting};
  std::int64_t big_start = bench::now_ns();
  std::int64_t big_end = 0;
  std::string big_error;
  std::thread big([&] {
    try {
      bench::WsClient client(port);
      state = BigState::receiving;
      client.read_message(storage);
      big_end = bench::now_ns();
      state = BigState::done;
    } catch (const std::exception& e) {
      big_error = e.what();
      state = BigState::failed;
    }
  });

  std::vector<std::int64_t> sent;
  std::vector<bool> counted;
  std::vector<std::size_t> arrived(pages.size(), 0);
  std::vector<pollfd> fds(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) fds[i] = {pages[i].fd(), POLLIN, 0};
  std::int64_t next_send = bench::now_ns();
  std::int64_t deadline = 0;  // set once sending has stopped
  for (;;) {
    const BigState now_state = state.load();
    const bool sending = now_state == BigState::connecting || now_state == BigState::receiving;
    std::int64_t now = bench::now_ns();
    if (sending && now >= next_send) {
      pages[0].send_text(R"({"type":"get_prompts"})");
      sent.push_back(bench::now_ns());
      counted.push_back(state.load() == BigState::receiving);
      next_send += interval_ns;
      now = bench::now_ns();
    }
    if (!sending) {
      if (deadline == 0) deadline = now + 10'000'000'000;
      bool all = true;
      for (std::size_t n : arrived) all = all && n == sent.size();
      if (all) break;
      if (now > deadline) throw std::runtime_error("pages missed prompt_list messages");
    }
    const std::int64_t wait_ns = sending ? std::max<std::int64_t>(0, next_send - now) : 1'000'000;
    timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
    if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR) throw std::runtime_error("poll");
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) take_ready(pages[i], arrived[i], sent, counted, round);
    }
  }
  big.join();
  if (state == BigState::failed) throw std::runtime_error("large-list page: " + big_error);
  round.requests = sent.size();
  round.big_ms = static_cast<double>(big_end - big_start) / 1e6;
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: broadcast_latency PORT [--pages P] [--rounds R] [--interval-us U]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  int page_count = 50;
  int rounds = 3;
  long interval_us = 5000;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--pages")
      page_count = std::atoi(argv[i + 1]);
    else if (option == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (option == "--interval-us")
      interval_us = std::atol(argv[i + 1]);
  }
  try {
    // The pages connect one after the other and take their three starting messages.
    std::vector<bench::WsClient> pages;
    for (int i = 0; i < page_count; ++i) {
      pages.emplace_back(port);
      for (int m = 0; m < 3; ++m) pages.back().skip_message(0);
    }
    // One untimed large-list connection sizes and touches the receive buffer.
    std::vector<char> storage;
    {
      bench::WsClient warm(port);
      warm.read_message(storage);
    }
    std::memset(storage.data(), 0, storage.size());

    std::vector<double> all;
    for (int r = 0; r < rounds; ++r) {
      const Round round = run_round(port, pages, storage, interval_us * 1000);
      all.insert(all.end(), round.latencies_ms.begin(), round.latencies_ms.end());
      if (round.latencies_ms.empty()) throw std::runtime_error("no request was sent while the list arrived");
      std::printf("ROUND %d requests=%zu counted_arrivals=%zu p50=%.3f p99=%.3f max=%.3f large_list_ms=%.1f\n", r + 1,
                  round.requests, round.latencies_ms.size(), bench::quantile(round.latencies_ms, 0.5),
                  bench::quantile(round.latencies_ms, 0.99), bench::quantile(round.latencies_ms, 1.0), round.big_ms);
      std::printf("SAMPLE p99 %.3f\n", bench::quantile(round.latencies_ms, 0.99));
      std::fflush(stdout);
    }
    std::printf("ALL arrivals=%zu p50=%.3f p99=%.3f max=%.3f\n", all.size(), bench::quantile(all, 0.5),
                bench::quantile(all, 0.99), bench::quantile(all, 1.0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "broadcast_latency: %s\n", e.what());
    return 1;
  }
  return 0;
}
