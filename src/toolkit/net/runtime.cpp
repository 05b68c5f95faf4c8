#include "toolkit/net/runtime.hpp"

#include <boost/asio/post.hpp>

namespace tavri::toolkit::net {
Runtime::Runtime(unsigned io_threads, unsigned workers)
    : workers_(workers == 0 ? 1 : workers) {
  guard_.emplace(io_.get_executor());
  for (unsigned i = 0; i < (io_threads == 0 ? 1 : io_threads); ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { Stop(); }

void Runtime::Post(std::function<void()> fn) { boost::asio::post(workers_, std::move(fn)); }

void Runtime::Stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  workers_.stop();
  workers_.join();
}

}  // namespace tavri::toolkit::net
