// A broadcast channel of fixed capacity. Publishing never waits; a message published while nobody is
// subscribed is dropped. Each subscriber has its own read position and sees only messages published after
// it subscribed. A subscriber that falls more than `capacity` messages behind is told it lagged. A slot is
// released as soon as every subscriber that was to read it has, so large messages are not kept around.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "async/waiters.hpp"

namespace lumaforge {

template <class T>
class BroadcastChannel : public std::enable_shared_from_this<BroadcastChannel<T>> {
 public:
  using Value = std::shared_ptr<const T>;

  enum class Status { message, lagged, closed };
  struct Received {
    Status status;
    Value value;
  };

  class Subscription {
   public:
    explicit Subscription(std::shared_ptr<BroadcastChannel> channel, std::uint64_t next)
        : channel_(std::move(channel)), next_(next) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { channel_->unsubscribe(this); }

    // Waits for the next message; `lagged` when unread messages were overwritten, `closed` after close().
    asio::awaitable<Received> receive() {
      for (;;) {
        if (auto received = channel_->try_take(this)) co_return std::move(*received);
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) { channel_->park(this, Waiter(std::move(handler))); }, asio::use_awaitable);
      }
    }

    // Ends this subscription: a pending or later receive() returns `closed`.
    void close() { channel_->close_subscription(this); }

   private:
    friend class BroadcastChannel;
    std::shared_ptr<BroadcastChannel> channel_;
    std::uint64_t next_;
    bool closed_ = false;
    std::optional<Waiter> waiter_;
  };

  static std::shared_ptr<BroadcastChannel> create(std::size_t capacity) {
    return std::shared_ptr<BroadcastChannel>(new BroadcastChannel(capacity));
  }

  // Delivers to every current subscriber; returns the number of subscribers it reached.
  std::size_t publish(Value value) {
    std::vector<Waiter> to_wake;
    std::size_t reached = 0;
    {
      std::lock_guard guard(mutex_);
      reached = subscribers_.size();
      if (reached == 0) return 0;
      Slot& slot = ring_[next_seq_ % ring_.size()];
      slot.value = std::move(value);
      slot.remaining = reached;
      ++next_seq_;
      for (Subscription* subscriber : subscribers_) {
        if (subscriber->waiter_) {
          to_wake.push_back(std::move(*subscriber->waiter_));
          subscriber->waiter_.reset();
        }
      }
    }
    for (auto& waiter : to_wake) resume(std::move(waiter));
    return reached;
  }

  std::unique_ptr<Subscription> subscribe() {
    std::lock_guard guard(mutex_);
    auto subscription = std::make_unique<Subscription>(this->shared_from_this(), next_seq_);
    subscribers_.insert(subscription.get());
    return subscription;
  }

  std::size_t subscriber_count() {
    std::lock_guard guard(mutex_);
    return subscribers_.size();
  }

 private:
  struct Slot {
    Value value;
    std::size_t remaining = 0;
  };

  explicit BroadcastChannel(std::size_t capacity) : ring_(capacity) {}

  std::optional<Received> try_take(Subscription* subscriber) {
    std::lock_guard guard(mutex_);
    if (subscriber->closed_) return Received{Status::closed, nullptr};
    if (subscriber->next_ == next_seq_) return std::nullopt;
    if (next_seq_ - subscriber->next_ > ring_.size()) return Received{Status::lagged, nullptr};
    Slot& slot = ring_[subscriber->next_ % ring_.size()];
    Value value = slot.value;
    if (--slot.remaining == 0) slot.value.reset();
    ++subscriber->next_;
    return Received{Status::message, std::move(value)};
  }

  void park(Subscription* subscriber, Waiter waiter) {
    std::unique_lock guard(mutex_);
    if (subscriber->closed_ || subscriber->next_ != next_seq_) {
      guard.unlock();
      resume(std::move(waiter));
      return;
    }
    subscriber->waiter_.emplace(std::move(waiter));
  }

  void close_subscription(Subscription* subscriber) {
    std::unique_lock guard(mutex_);
    subscriber->closed_ = true;
    if (subscriber->waiter_) {
      Waiter waiter = std::move(*subscriber->waiter_);
      subscriber->waiter_.reset();
      guard.unlock();
      resume(std::move(waiter));
    }
  }

  // Gives up this subscriber's share of every slot it has not read, so those slots can be released.
  void unsubscribe(Subscription* subscriber) {
    std::lock_guard guard(mutex_);
    subscribers_.erase(subscriber);
    std::uint64_t oldest = next_seq_ > ring_.size() ? next_seq_ - ring_.size() : 0;
    for (std::uint64_t seq = std::max(oldest, subscriber->next_); seq < next_seq_; ++seq) {
      Slot& slot = ring_[seq % ring_.size()];
      if (slot.remaining > 0 && --slot.remaining == 0) slot.value.reset();
    }
  }

  std::mutex mutex_;
  std::vector<Slot> ring_;
  std::uint64_t next_seq_ = 0;
  std::unordered_set<Subscription*> subscribers_;
};

}  // namespace lumaforge
