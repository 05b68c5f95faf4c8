#pragma once
// A bounded pool of libpqxx connections. A connection that broke is thrown
// away and replaced by a new one; it is never handed out again.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <pqxx/connection>
#include <string>
#include <vector>

#include "toolkit/duration.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::database {

struct PoolOptions {
  // More than the API workers (8 by default): with every worker holding a
  // connection, the device reports, the scheduler and the adoption follow-ups
  // still get one instead of timing out behind them.
  std::size_t max_size = 24;
  // How long Acquire waits for a connection when all of them are in use.
  Duration acquire_timeout = std::chrono::seconds(10);
};

class Pool;

// True when the server has ended the session (shutdown, pg_terminate_backend,
// lost network), seen without sending anything: a connection that is between
// statements has nothing to read unless the server said goodbye.
bool SessionEnded(pqxx::connection& conn);

// One connection on loan from the pool; it goes back when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  explicit operator bool() const { return conn_ != nullptr; }
  pqxx::connection& Conn() const;
  // The connection is not to be used again: the pool closes it on return.
  void MarkBroken() { broken_ = true; }
  bool Broken() const { return broken_; }
  // Gives the connection back now.
  void Release();

 private:
  friend class Pool;

  // True when the server has ended the session (shutdown, pg_terminate_backend,
  // lost network), seen without sending anything: a connection that is between
  // statements has nothing to read unless the server said goodbye.
  bool SessionEnded(pqxx::connection& conn);
  struct Slot;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Slot> slot_;
  pqxx::connection* conn_ = nullptr;
  bool broken_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // `conninfo` carries the password; the pool never logs it. Server notices
  // go to `logger` at debug level.
  static std::shared_ptr<Pool> New(std::string conninfo, PoolOptions options,
                                   std::shared_ptr<Logger> logger);
  ~Pool();

  // A connection: an idle one that is still alive, or a new one while the
  // pool is below its size; otherwise waits up to the acquire time-out.
  Result<Lease> Acquire();

  // Closes the idle connections and refuses new leases; leased connections
  // are closed when they come back.
  void Close();

  std::size_t OpenCount() const;
  std::size_t IdleCount() const;

 private:
  friend class Lease;
  Pool(std::string conninfo, PoolOptions options, std::shared_ptr<Logger> logger);
  void giveBack(std::unique_ptr<Lease::Slot> slot, bool broken);
  Result<std::unique_ptr<Lease::Slot>> connect();

  const std::string conninfo_;
  const PoolOptions options_;
  const std::shared_ptr<Logger> logger_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Lease::Slot>> idle_;
  std::size_t open_ = 0;  // idle + leased + being opened
  bool closed_ = false;
};

}  // namespace tavri::toolkit::database
