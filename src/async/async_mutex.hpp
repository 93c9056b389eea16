// A mutual-exclusion lock for coroutines: waiters suspend instead of blocking their thread, are served
// first come first served, and the lock may be held across co_await.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "async/waiters.hpp"

namespace lumaforge {

class AsyncMutex;

// Ownership of an AsyncMutex; unlocks when destroyed.
class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock() { unlock(); }

  // Releases early; a second call does nothing.
  void unlock();
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock (FIFO) and returns its ownership.
  asio::awaitable<AsyncLock> lock() {
    if (try_lock()) co_return AsyncLock(this);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock guard(mutex_);
          if (!locked_) {
            locked_ = true;
            guard.unlock();
            resume(Waiter(std::move(handler)));
            return;
          }
          waiters_.emplace_back(std::move(handler));
        },
        asio::use_awaitable);
    // Ownership was handed over by unlock() before this coroutine was resumed.
    co_return AsyncLock(this);
  }

  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Hands the lock to the first waiter, or frees it.
  void unlock() {
    std::unique_lock guard(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    guard.unlock();
    resume(std::move(next));
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

inline void AsyncLock::unlock() {
  if (mutex_) std::exchange(mutex_, nullptr)->unlock();
}

// A value reachable only under its lock.
template <class T>
struct Guarded {
  AsyncMutex mutex;
  T value;

  Guarded() = default;
  explicit Guarded(T initial) : value(std::move(initial)) {}
};

}  // namespace lumaforge
