// Shared plumbing of the runtime primitives: a suspended coroutine is kept as its completion handler
// together with its executor, and resumed by posting the handler there, never inline, so a waker never
// runs a waiter's code on its own stack or outside the waiter's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace lumaforge {
namespace asio = boost::asio;

class Waiter {
 public:
  template <class Handler>
  explicit Waiter(Handler handler) : executor_(asio::get_associated_executor(handler)) {
    // Handlers are move-only; a shared box makes them fit a std::function.
    auto box = std::make_shared<Handler>(std::move(handler));
    resume_ = [box] { std::move (*box)(); };
  }
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) noexcept = default;

  // Posts the resumption to the waiter's own executor.
  void resume() && { asio::post(executor_, std::move(resume_)); }

 private:
  asio::any_io_executor executor_;
  std::function<void()> resume_;
};

inline void resume(Waiter&& waiter) { std::move(waiter).resume(); }

}  // namespace lumaforge
