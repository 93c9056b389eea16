// A counting semaphore for coroutines with first-come-first-served waiters.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "async/waiters.hpp"

namespace lumaforge {

class AsyncSemaphore;

// One held permit; gives it back when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  // Wraps a permit that was already counted out; it does not acquire one itself.
  explicit SemaphorePermit(AsyncSemaphore* semaphore) : semaphore_(semaphore) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept : semaphore_(std::exchange(other.semaphore_, nullptr)) {}
  // The held permit is given back before the other's is taken over, so a move assignment never
  // loses a permit.
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::exchange(other.semaphore_, nullptr);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }
  void release();

 private:
  AsyncSemaphore* semaphore_ = nullptr;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits (FIFO) for one permit.
  asio::awaitable<SemaphorePermit> acquire() {
    {
      std::lock_guard guard(mutex_);
      // The fast path runs only while nobody waits, so a newcomer cannot jump ahead of queued
      // waiters even when a permit is free.
      if (waiters_.empty() && available_ > 0) {
        --available_;
        co_return SemaphorePermit(this);
      }
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock guard(mutex_);
          // Checked again under the lock, because a release may have come between the first check
          // and here; the coroutine is then resumed by a post, not inline.
          if (waiters_.empty() && available_ > 0) {
            --available_;
            guard.unlock();
            resume(Waiter(std::move(handler)));
            return;
          }
          waiters_.emplace_back(std::move(handler));
        },
        asio::use_awaitable);
    // By now the permit was either counted out above or handed over directly by release(), which
    // leaves available_ unchanged in that case.
    co_return SemaphorePermit(this);
  }

  // Gives a permit back: to the first waiter if there is one.
  void release() {
    std::unique_lock guard(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    // The permit passes straight to the front waiter without raising available_, so a fast-path
    // caller cannot take it first.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    // The lock is dropped before resuming so that the waiter's code never runs while mutex_ is
    // held.
    guard.unlock();
    resume(std::move(next));
  }

  std::size_t available() {
    std::lock_guard guard(mutex_);
    return available_;
  }

 private:
  std::mutex mutex_;
  std::size_t available_;
  std::deque<Waiter> waiters_;
};

inline void SemaphorePermit::release() {
  // Exchanging to null makes a second call, or a call on a moved-from permit, give nothing back.
  if (semaphore_) std::exchange(semaphore_, nullptr)->release();
}

}  // namespace lumaforge
