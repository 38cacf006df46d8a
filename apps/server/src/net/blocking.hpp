#pragma once
// Runs synchronous work (store calls, hashing, outgoing HTTP) on the blocking
// pool and resumes the awaiting coroutine on its own executor. An exception
// thrown by the work is rethrown in the awaiting coroutine.
//
// This is deliberately not a coroutine itself: the work object is moved
// through ordinary callbacks, never through a coroutine parameter or a
// coroutine closure, whose copies g++ 12 gets wrong for some closure types.
// For the same reason callers name the job before awaiting it,
//   auto job = [...] { ... };
//   auto r = co_await run_blocking(pool, std::move(job));
// rather than writing the lambda inside the co_await expression: g++ 12
// relocates such temporaries into the coroutine frame byte by byte.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/fair_queue.hpp"

namespace net {

namespace detail {

template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

struct NoGuard {};

}  // namespace detail

// Runs `fn` through `post`, which hands the job (a move-only callable) to a
// pool; a `Guard` is alive on the pool thread from before the work starts
// until after the awaiting coroutine was handed its result.
template <class Guard, class Post, class F>
auto run_posted(Post post, F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>,
                "a blocking job's result must be default-constructible");
  return asio::async_initiate<const asio::use_awaitable_t<>, typename detail::BlockingSignature<R>::type>(
      [post = std::move(post)](auto handler, F work) mutable {
        post([handler = std::move(handler), work = std::move(work)]() mutable {
          [[maybe_unused]] Guard guard;
          std::exception_ptr error;
          if constexpr (std::is_void_v<R>) {
            try {
              work();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          } else {
            R value{};
            try {
              value = work();
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
          }
        });
      },
      asio::use_awaitable, std::move(fn));
}

// As run_blocking below, with a `Guard` alive on the pool thread from before
// the work starts until after the awaiting coroutine was handed its result.
template <class Guard, class F>
auto run_blocking_guarded(boost::asio::thread_pool& pool, F fn) {
  return run_posted<Guard>([&pool](auto job) { boost::asio::post(pool, std::move(job)); }, std::move(fn));
}

// As run_blocking_guarded, in the turn of `member` in the fair queue.
template <class Guard, class F>
auto run_fair_guarded(FairQueue& queue, std::string member, F fn) {
  return run_posted<Guard>(
      [&queue, member = std::move(member)](auto job) { queue.submit(member, FairQueue::Job(std::move(job))); },
      std::move(fn));
}

template <class F>
auto run_blocking(boost::asio::thread_pool& pool, F fn) {
  return run_blocking_guarded<detail::NoGuard>(pool, std::move(fn));
}

template <class F>
auto run_fair(FairQueue& queue, std::string member, F fn) {
  return run_fair_guarded<detail::NoGuard>(queue, std::move(member), std::move(fn));
}

}  // namespace net
