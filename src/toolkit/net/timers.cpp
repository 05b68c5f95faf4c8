/*
 * Builds one-shot timers whose wait handler owns the timer, keeping it alive even if the caller
 * drops the cancel function. The runtime is held by reference and must outlive the returned
 * factory.
 */
#include "toolkit/net/timers.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "toolkit/fault.hpp"

namespace tavri::toolkit::net {

StartTimer Timers(Runtime& runtime) {
  return [&runtime](Duration after, std::function<void()> fn) -> std::function<void()> {
    namespace asio = boost::asio;
    auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(runtime.Io()), after);
    timer->async_wait([timer, fn = std::move(fn), log = runtime.FaultLog()](const boost::system::error_code& ec) {
      // Cancelling completes the wait with an error, which skips fn.
      if (!ec) Guard(log, "timer", fn);
    });
    return [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); };
  };
}

}  // namespace tavri::toolkit::net
