/*
 * Runs one io_context on several I/O threads beside a separate pool for blocking work. Post and
 * TryPost share a count that rises before a task is queued and falls once it has run; TryPost
 * measures load by it and Drain polls it.
 */
#include "toolkit/net/runtime.hpp"

#include <sys/resource.h>

#include <boost/asio/post.hpp>

#include "toolkit/fault.hpp"

namespace tavri::toolkit::net {

// 0 means the limit could not be read; a failed raise returns the old soft limit.
std::uint64_t RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)), workers_(options_.workers == 0 ? 1 : options_.workers) {
  // Without this guard run() would return whenever the context had no work, ending the thread.
  guard_.emplace(io_.get_executor());
  for (unsigned i = 0; i < (options_.io_threads == 0 ? 1 : options_.io_threads); ++i) {
    threads_.emplace_back([this] {
      // A completion handler that throws unwinds out of run(); log it and go on.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          LogFault(options_.log, "I/O thread", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() { Stop(); }

void Runtime::Post(std::function<void()> fn) {
  pending_.fetch_add(1);
  boost::asio::post(workers_, [this, fn = std::move(fn)] {
    Guard(options_.log, "worker task", fn);
    pending_.fetch_sub(1);
  });
}

bool Runtime::TryPost(std::function<void()> fn) {
  // Running tasks count too: with every worker busy, a full queue means the
  // answer would come too late to be useful.
  if (pending_.fetch_add(1) >= options_.queue_limit + options_.workers) {
    // With the defaults 1024 + 8 = 1032 tasks are admitted; the next one sees 1032, takes back its
    // own increment and is refused.
    pending_.fetch_sub(1);
    return false;
  }
  boost::asio::post(workers_, [this, fn = std::move(fn)] {
    Guard(options_.log, "worker task", fn);
    pending_.fetch_sub(1);
  });
  return true;
}

void Runtime::Deliver(std::function<void()> fn) {
  boost::asio::post(io_, [this, fn = std::move(fn)] { Guard(options_.log, "delivery", fn); });
}

bool Runtime::Drain(std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (pending_.load() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Runtime::Stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  // Tasks still queued here are dropped and stay counted, so Drain must come before Stop if they
  // have to run.
  workers_.stop();
  workers_.join();
}

}  // namespace tavri::toolkit::net
