#pragma once
// The database service: connects with retries, hands out the shared handle,
// answers the readiness check.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "toolkit/database/db.hpp"
#include "toolkit/database/settings.hpp"
#include "toolkit/retry.hpp"

namespace tavri::toolkit::database {

struct ServiceOptions {
  PoolOptions pool;
  // Waits between connection attempts; empty: a real wait that Stop() cuts short.
  Sleeper sleeper;
  // Draws for the back-off spread; empty: a seeded generator.
  RandomSource random;
  // Waits between the readiness pings; empty: a real wait.
  Sleeper status_sleeper;
};

class Service {
 public:
  // `logger` is the "database" topic logger.
  Service(ConnSettings settings, std::shared_ptr<Logger> logger, ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Connects with exponential back-off (6 attempts in all). When every
  // attempt fails it logs "Connection establishing failed." and returns: the
  // service then has no handle and Instance() reports MissingConnInstance.
  void Start();
  // Closes the pool and marks the connection closed.
  void Stop();

  // The shared handle, or MissingConnInstance before a successful Start.
  Result<std::shared_ptr<DB>> Instance() const;
  bool Connected() const;

  // Pings within a one-second deadline (waits of n × 100 ms between failed
  // pings), then runs SELECT true. ErrDeadlineExceeded once the deadline passed,
  // also when the server takes the statements but never answers.
  Error StatusCheck();

  // The back-off of Start: 500 ms, × 1.5, ±50 %, at most 60 s, 5 retries.
  static Backoff ConnectBackoff();

 private:
  Error attempt();
  bool sleepUnlessStopped(Duration d);
  // Asks an outstanding readiness check to end and waits for it a bounded
  // time, so its thread does not outlive the service (unless a stalled server
  // holds its statement).
  void endCheck();

  const ConnSettings settings_;
  const std::shared_ptr<Logger> logger_;
  const ServiceOptions options_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool connected_ = false;
  std::shared_ptr<DB> instance_;
  // The thread of a readiness check. `running` is set while its statements
  // are outstanding (possibly stuck on a stalled server): later checks answer
  // at once instead of piling up.
  struct Check {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;
    bool stop = false;
    std::thread thread;  // joined once it has ended
  };
  const std::shared_ptr<Check> check_ = std::make_shared<Check>();
};

// Fails with UnsupportedDialect unless `dialect` is exactly "postgres".
Result<std::shared_ptr<Service>> GetDatabaseService(const std::string& dialect,
                                                    ConnSettings settings,
                                                    std::shared_ptr<Logger> logger,
                                                    ServiceOptions options = {});

}  // namespace tavri::toolkit::database
