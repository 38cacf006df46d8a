#pragma once
// Runs password hashing on the hashing pool and resumes the awaiting
// coroutine on its own executor: with the work's result, or with none at once
// when the pool's queue is full (the work is then not run). An exception
// thrown by the work is rethrown in the awaiting coroutine. Like run_blocking,
// not a coroutine itself, and callers name the job before awaiting it.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/bounded_pool.hpp"

namespace net {

namespace detail {

// A job without a result reports only whether it ran.
template <class R>
struct HashingResult {
  using type = std::optional<R>;
};
template <>
struct HashingResult<void> {
  using type = bool;
};

}  // namespace detail

template <class F>
auto run_hashing(common::BoundedPool& pool, F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Result = typename detail::HashingResult<R>::type;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
      [&pool](auto handler, F work) {
        using Handler = decltype(handler);
        // Shared by the job and this call, so that a refused job leaves the handler here.
        struct Call {
          Handler handler;
          F work;
        };
        auto call = std::make_shared<Call>(Call{std::move(handler), std::move(work)});
        const bool queued = pool.try_post([call] {
          std::exception_ptr error;
          Result value{};
          try {
            if constexpr (std::is_void_v<R>) {
              call->work();
              value = true;
            } else {
              value.emplace(call->work());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(call->handler);
          asio::dispatch(ex, [call, error, value = std::move(value)]() mutable {
            std::move(call->handler)(error, std::move(value));
          });
        });
        if (queued) return;
        // Never completed inside the initiation: the refusal is posted.
        auto ex = asio::get_associated_executor(call->handler);
        asio::post(ex, [call] { std::move(call->handler)(std::exception_ptr(), Result{}); });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace net
