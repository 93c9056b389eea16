// A task's cancellation flag: one boolean behind its own async lock, shared by the flag map, the task's
// job, its progress ticker and its remote call. Once set it is never cleared.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "async/async_mutex.hpp"

namespace lumaforge {

class CancelFlag {
 public:
  // Takes the flag's lock, reads the flag and releases the lock.
  asio::awaitable<bool> is_set() {
    auto lock = co_await mutex_.lock();
    co_return value_;
  }

  // Takes the flag's lock and sets the flag.
  asio::awaitable<void> set() {
    auto lock = co_await mutex_.lock();
    value_ = true;
  }

 private:
  AsyncMutex mutex_;
  bool value_ = false;
};

}  // namespace lumaforge
