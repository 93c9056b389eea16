// A bounded first-in first-out queue for coroutines: many senders, one receiver. A sender suspends while
// the queue is full and senders are served in the order they arrived.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "async/waiters.hpp"

namespace lumaforge {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Puts a value at the tail; suspends while the queue holds `capacity` values.
  asio::awaitable<void> send(T value) {
    {
      std::unique_lock guard(mutex_);
      if (items_.size() < capacity_ && senders_.empty()) {
        items_.push_back(std::move(value));
        wake_receiver(guard);
        co_return;
      }
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &value](auto handler) {
          std::unique_lock guard(mutex_);
          if (items_.size() < capacity_ && senders_.empty()) {
            items_.push_back(std::move(value));
            wake_receiver(guard);
            resume(Waiter(std::move(handler)));
            return;
          }
          senders_.push_back(PendingSend{std::move(value), Waiter(std::move(handler))});
        },
        asio::use_awaitable);
  }

  // Takes the value at the head, waiting for one.
  asio::awaitable<T> receive() {
    for (;;) {
      if (auto value = try_receive()) co_return std::move(*value);
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) {
            std::unique_lock guard(mutex_);
            if (!items_.empty()) {
              guard.unlock();
              resume(Waiter(std::move(handler)));
              return;
            }
            receiver_.emplace(std::move(handler));
          },
          asio::use_awaitable);
    }
  }

  std::optional<T> try_receive() {
    std::unique_lock guard(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    // Room was made: the longest-waiting sender's value moves in and that sender goes on.
    if (!senders_.empty()) {
      PendingSend next = std::move(senders_.front());
      senders_.pop_front();
      items_.push_back(std::move(next.value));
      guard.unlock();
      resume(std::move(next.waiter));
    }
    return value;
  }

  std::size_t size() {
    std::lock_guard guard(mutex_);
    return items_.size();
  }

  std::size_t waiting_senders() {
    std::lock_guard guard(mutex_);
    return senders_.size();
  }

 private:
  struct PendingSend {
    T value;
    Waiter waiter;
  };

  void wake_receiver(std::unique_lock<std::mutex>& guard) {
    if (!receiver_) return;
    Waiter waiter = std::move(*receiver_);
    receiver_.reset();
    guard.unlock();
    resume(std::move(waiter));
  }

  std::mutex mutex_;
  std::size_t capacity_;
  std::deque<T> items_;
  std::deque<PendingSend> senders_;
  std::optional<Waiter> receiver_;
};

}  // namespace lumaforge
