/*
 * Exercises AsyncMutex, AsyncSemaphore, BoundedQueue and BroadcastChannel from coroutines driven
 * by run_async. Most tests spawn detached coroutines that capture the test body's locals by
 * reference and record what they reach. The body then awaits settle or short timers to let them
 * run up to their next suspension before checking the recorded order. The lambdas outlive no state
 * because the body keeps awaiting until the spawned work has reached the point under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "async/async_mutex.hpp"
#include "async/bounded_queue.hpp"
#include "async/broadcast.hpp"
#include "async/semaphore.hpp"
#include "support/async_test.hpp"

namespace lumaforge {
namespace {

using testing::run_async;
using testing::settle;

// The holder takes the lock first, so all five spawned coroutines queue behind it. Each pushes its
// index before and after a 2 ms suspension, so adjacent pairs (0, 0, 1, 1, …) show nobody entered
// while a holder slept, and the ascending order shows first-come, first-served.
TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndTheLockSurvivesSuspension) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mutex;
    std::vector<int> order;
    auto holder = co_await mutex.lock();
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto lock = co_await mutex.lock();
            order.push_back(i);
            // Suspend while holding the lock: nobody else may get in meanwhile.
            asio::steady_timer timer(ex, std::chrono::milliseconds(2));
            co_await timer.async_wait(asio::use_awaitable);
            order.push_back(i);
          },
          asio::detached);
      co_await settle(2);  // make sure waiter i is queued before waiter i + 1
    }
    // While the holder keeps the lock, no waiter may have run at all.
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(mutex.try_lock());
    holder.unlock();
    // Five waiters each sleep about 2 ms in turn, so the body polls with 1 ms timers until all ten
    // pushes have happened.
    while (order.size() < 10) {
      asio::steady_timer timer(ex, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
    // Once the last waiter's guard is gone, the mutex must be free again.
    EXPECT_TRUE(mutex.try_lock());
  });
}

// Eight workers each take the lock 200 times and yield while holding it. The plain ints `inside`
// and `max_inside` are guarded only by the mutex, so `max_inside` above 1 would mean two holders
// at once.
TEST(AsyncMutex, ExcludesAcrossThreads) {
  run_async(
      []() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex mutex;
        int inside = 0;
        int max_inside = 0;
        std::atomic<int> done = 0;
        constexpr int workers = 8;
        for (int w = 0; w < workers; ++w) {
          asio::co_spawn(
              ex,
              [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 200; ++i) {
                  auto lock = co_await mutex.lock();
                  ++inside;
                  max_inside = std::max(max_inside, inside);
                  co_await asio::post(ex, asio::use_awaitable);
                  --inside;
                }
                // `done` is atomic because the test body reads it in its wait loop outside the
                // lock.
                ++done;
              },
              asio::detached);
        }
        while (done < workers) co_await asio::post(ex, asio::use_awaitable);
        // The final read of max_inside happens under the same lock the workers wrote it under.
        auto lock = co_await mutex.lock();
        EXPECT_EQ(max_inside, 1);
      },
      4);
}

// Two permits, five acquirers queued in index order. Moving a permit into `held` keeps it taken
// after its coroutine ends, and destroying it returns the permit to the semaphore.
TEST(AsyncSemaphore, AtMostNHoldersAndFifoWaiters) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncSemaphore permits(2);
    std::vector<int> started;
    std::vector<SemaphorePermit> held;
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto permit = co_await permits.acquire();
            started.push_back(i);
            held.push_back(std::move(permit));
          },
          asio::detached);
      co_await settle(2);
    }
    // Only 0 and 1 got permits; 2, 3 and 4 are still waiting.
    EXPECT_EQ(started, (std::vector<int>{0, 1}));
    held.erase(held.begin());  // one permit back: the longest waiter (2) goes next
    co_await settle();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
    // Dropping both remaining permits lets the next two waiters, 3 and 4, in. Their permits land
    // in `held` in turn.
    held.clear();
    co_await settle();
    EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
    held.clear();
    // All permits are back once every holder is destroyed.
    EXPECT_EQ(permits.available(), 2u);
  });
}

// Capacity 3 is filled by values 0–2, so senders of 3, 4 and 5 suspend in spawn order. Each
// receive frees one slot and wakes the longest-waiting sender.
TEST(BoundedQueue, FullQueueSuspendsSendersUntilRoomInOrder) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BoundedQueue<int> queue(3);
    for (int i = 0; i < 3; ++i) co_await queue.send(i);
    std::vector<int> sent_late;
    for (int i = 3; i < 6; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            co_await queue.send(i);
            sent_late.push_back(i);
          },
          asio::detached);
      co_await settle(2);
    }
    EXPECT_TRUE(sent_late.empty()) << "a full queue must suspend its sender";
    // All three late senders are parked, not dropped.
    EXPECT_EQ(queue.waiting_senders(), 3u);
    std::vector<int> received;
    received.push_back(co_await queue.receive());
    co_await settle();
    EXPECT_EQ(sent_late, (std::vector<int>{3}));
    // The remaining five receives drain 1 and 2, then 3, 4 and 5 as each freed slot admits the
    // next parked sender.
    for (int i = 0; i < 5; ++i) received.push_back(co_await queue.receive());
    EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(queue.size(), 0u);
  });
}

// A receive on an empty queue suspends until a send arrives. Until then `got` stays empty.
TEST(BoundedQueue, ReceiverWaitsForASender) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BoundedQueue<std::string> queue(1);
    std::string got;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { got = co_await queue.receive(); }, asio::detached);
    co_await settle();
    EXPECT_TRUE(got.empty());
    co_await queue.send("id-1");
    co_await settle();
    EXPECT_EQ(got, "id-1");
  });
}

using Channel = BroadcastChannel<int>;

// Capacity 4. Message 0 is published before any subscriber exists, and publish returns 0 for it.
// `first` subscribes before 1 and sees 1 and 2, while `second` subscribes after 1 and sees only 2.
TEST(Broadcast, SubscribersSeeOnlyLaterMessagesAndUnsubscribedPublishesAreDropped) {
  run_async([]() -> asio::awaitable<void> {
    auto channel = Channel::create(4);
    EXPECT_EQ(channel->publish(std::make_shared<const int>(0)), 0u);
    auto first = channel->subscribe();
    channel->publish(std::make_shared<const int>(1));
    auto second = channel->subscribe();
    channel->publish(std::make_shared<const int>(2));

    auto a = co_await first->receive();
    auto b = co_await first->receive();
    auto c = co_await second->receive();
    EXPECT_EQ(*a.value, 1);
    EXPECT_EQ(*b.value, 2);
    EXPECT_EQ(*c.value, 2);
  });
}

// Capacity 128: 128 unread messages fit exactly. The 129th overwrites the oldest slot, so `over`,
// with 129 unread, gets status lagged. `exact` had already read message 0, so it still has 128
// unread and receives 1 through 128 in order.
TEST(Broadcast, LagIsReportedOnlyBeyondCapacity) {
  run_async([]() -> asio::awaitable<void> {
    auto channel = Channel::create(128);
    auto exact = channel->subscribe();
    auto over = channel->subscribe();
    for (int i = 0; i < 128; ++i) channel->publish(std::make_shared<const int>(i));
    // 128 unread messages still fit.
    auto r = co_await exact->receive();
    EXPECT_EQ(r.status, Channel::Status::message);
    EXPECT_EQ(*r.value, 0);
    channel->publish(std::make_shared<const int>(128));
    // `over` now has 129 unread: its oldest was overwritten.
    auto lagged = co_await over->receive();
    EXPECT_EQ(lagged.status, Channel::Status::lagged);
    // `exact` had read one, so 128 unread remain: no lag, in order.
    for (int i = 1; i <= 128; ++i) {
      auto m = co_await exact->receive();
      EXPECT_EQ(m.status, Channel::Status::message);
      // The guard keeps the test from dereferencing an empty value if a status check above failed.
      if (m.value) {
        EXPECT_EQ(*m.value, i);
      }
    }
  });
}

// Once published, the value is held only by the channel's slot, and `watch` observes that slot's
// lifetime. The slot keeps the value until every subscriber has read it or left.
TEST(Broadcast, SlotsAreReleasedOnceEverySubscriberReadThem) {
  run_async([]() -> asio::awaitable<void> {
    auto channel = Channel::create(8);
    auto reader = channel->subscribe();
    auto idle = channel->subscribe();
    auto value = std::make_shared<const int>(7);
    std::weak_ptr<const int> watch = value;
    channel->publish(std::move(value));
    (void)co_await reader->receive();
    EXPECT_FALSE(watch.expired()) << "the idle subscriber has not read it yet";
    idle.reset();  // leaving gives up its share
    EXPECT_TRUE(watch.expired());
  });
}

// The spawned receiver suspends on an empty subscription, and closing that subscription must wake
// it with status closed.
TEST(Broadcast, CloseWakesAWaitingReceiver) {
  run_async([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto channel = Channel::create(8);
    auto sub = channel->subscribe();
    std::optional<Channel::Status> seen;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { seen = (co_await sub->receive()).status; }, asio::detached);
    co_await settle();
    EXPECT_FALSE(seen.has_value());
    sub->close();
    co_await settle();
    EXPECT_EQ(seen, std::optional<Channel::Status>(Channel::Status::closed));
  });
}

}  // namespace
}  // namespace lumaforge
