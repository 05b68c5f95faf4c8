#pragma once
// Awaiting a task on the worker pool from a coroutine on an I/O strand.
// Only the network rooms include this header: it pulls in Asio's coroutines.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

#include "toolkit/net/runtime.hpp"

namespace tavri::toolkit::net {

// Runs fn on the worker pool and resumes the awaiting coroutine on its own
// executor (its strand), never through the pool. With `bounded`, a full queue
// refuses the task at once: the result is false and fn never runs.
//
// Callers pass a named std::function: GCC 12 may destroy temporaries with
// destructors inside a co_await expression twice.
inline boost::asio::awaitable<bool> OnWorker(Runtime& runtime, std::function<void()> fn, bool bounded) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [](auto handler, Runtime* rt, std::function<void()> work, bool limit) {
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto task = [h, ex, work = std::move(work)] {
          work();
          asio::post(ex, [h] { std::move(*h)(true); });
        };
        if (!limit) {
          rt->Post(std::move(task));
        } else if (!rt->TryPost(std::move(task))) {
          asio::post(ex, [h] { std::move(*h)(false); });
        }
      },
      asio::use_awaitable, &runtime, std::move(fn), bounded);
}

}  // namespace tavri::toolkit::net
