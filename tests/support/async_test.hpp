// Runs one coroutine test on a fresh io_context, failing the test if it does not finish in time.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace lumaforge::testing {

namespace asio = boost::asio;

inline void run_async(std::function<asio::awaitable<void>()> body, int threads = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    io.stop();
  });
  asio::steady_timer deadline(io, limit);
  deadline.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  io.stop();
  for (auto& t : extra) t.join();
  ASSERT_TRUE(finished) << "coroutine test did not finish within the time limit";
  if (failure) std::rethrow_exception(failure);
}

// Lets every ready handler of the current executor run once or more.
inline asio::awaitable<void> settle(int rounds = 20) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace lumaforge::testing
