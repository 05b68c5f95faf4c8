#pragma once
// The process's I/O threads and worker pool. Network I/O, timers and the
// delivery of answers run on the io_context; anything that blocks (database,
// outgoing HTTP, files, waiting for a peer's answer) runs on the worker pool.
// Every task runs inside the fault guard.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::net {

struct RuntimeOptions {
  unsigned io_threads = 2;
  unsigned workers = 8;
  // Tasks waiting for a worker beyond which TryPost refuses (HTTP answers 503).
  std::size_t queue_limit = 1024;
  std::shared_ptr<Logger> log;  // faults caught in tasks and handlers
};

// Raises the soft limit of open descriptors to the hard limit, so that many
// device sockets do not run out of descriptors long before the system would.
// Returns the soft limit now in force.
std::uint64_t RaiseFileLimit();

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options);
  Runtime(unsigned io_threads, unsigned workers) : Runtime(RuntimeOptions{io_threads, workers, 1024, nullptr}) {}
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& Io() { return io_; }
  boost::asio::thread_pool& Workers() { return workers_; }
  const std::shared_ptr<Logger>& FaultLog() const { return options_.log; }

  // Runs fn on the worker pool.
  void Post(std::function<void()> fn);
  // Runs fn on the worker pool unless queue_limit tasks already wait; false then.
  bool TryPost(std::function<void()> fn);
  // Runs fn on an I/O thread: for completions that must never wait for a
  // worker (the waiting worker may be the one that needs them). fn must not block.
  void Deliver(std::function<void()> fn);

  // Tasks queued or running on the worker pool.
  std::size_t Pending() const { return pending_.load(); }
  // Waits until no task is queued or running on the worker pool, at most `limit`.
  // True when the pool went idle in time.
  bool Drain(std::chrono::steady_clock::duration limit);
  // Stops the I/O threads and the workers and joins them; idempotent.
  void Stop();

 private:
  RuntimeOptions options_;
  boost::asio::io_context io_;
  boost::asio::thread_pool workers_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> pending_{0};
  bool stopped_ = false;
};

}  // namespace tavri::toolkit::net
