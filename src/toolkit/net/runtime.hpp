#pragma once
// The process's I/O threads and worker pool. Network I/O and timers run on
// the io_context; anything that blocks (database, outgoing HTTP, files) runs
// on the worker pool.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tavri::toolkit::net {

class Runtime {
 public:
  Runtime(unsigned io_threads, unsigned workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& Io() { return io_; }
  boost::asio::thread_pool& Workers() { return workers_; }

  // Runs fn on the worker pool.
  void Post(std::function<void()> fn);

  // Stops the I/O threads and the workers and joins them; idempotent.
  void Stop();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool workers_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace tavri::toolkit::net
