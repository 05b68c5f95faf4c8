/*
 * Holds one shared database handle between Start and Stop and answers health checks on it. Start
 * retries attempt with a growing delay until a ping succeeds and the handle is published in
 * instance_; Instance hands it out, and Stop takes it back and closes it. mu_ guards instance_,
 * connected_ and stopping_, and stop_cv_ cuts a retry delay short. StatusCheck runs its statements
 * on a separate thread, coordinated through check_.
 */
#include "toolkit/database/service.hpp"

#include <optional>
#include <pqxx/nontransaction>
#include <thread>

#include "toolkit/database/errors.hpp"

namespace tavri::toolkit::database {
namespace {
using namespace std::chrono_literals;
constexpr auto kStatusDeadline = 1s;
constexpr auto kStatusStep = 100ms;
}  // namespace

Result<std::shared_ptr<Service>> GetDatabaseService(const std::string& dialect,
                                                    ConnSettings settings,
                                                    std::shared_ptr<Logger> logger,
                                                    ServiceOptions options) {
  if (dialect != "postgres") return UnsupportedDialect;
  settings.dialect = dialect;
  return std::make_shared<Service>(std::move(settings), std::move(logger), std::move(options));
}

// The nominal delay grows from 500 ms to 750 ms and then 1125 ms, before randomization.
Backoff Service::ConnectBackoff() {
  Backoff b;
  b.initial_interval = 500ms;
  b.multiplier = 1.5;
  b.randomization = 0.5;
  b.max_interval = 60s;
  b.max_retries = 5;
  b.max_elapsed = 15min;
  return b;
}

Service::Service(ConnSettings settings, std::shared_ptr<Logger> logger, ServiceOptions options)
    : settings_(std::move(settings)), logger_(std::move(logger)), options_(std::move(options)) {}

Service::~Service() {
  endCheck();
  std::shared_ptr<DB> db;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The handle is moved out under the lock and closed after it, so Close never runs with mu_
    // held.
    db = std::move(instance_);
  }
  stop_cv_.notify_all();
  if (db) db->Close();
}

// Returns true when the full delay passed and false when a stop ended it. The predicate is tested
// before waiting, so a stop that came earlier counts too. A supplied sleeper replaces all of this,
// and its answer is used as it is.
bool Service::sleepUnlessStopped(Duration d) {
  if (options_.sleeper) return options_.sleeper(d);
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

Error Service::attempt() {
  std::shared_ptr<DB> db;
  {
    std::lock_guard lock(mu_);
    db = instance_;
  }
  // Repositories keep the handle they were given: reconnecting keeps it.
  const bool fresh = !db;
  if (fresh)
    db = std::make_shared<DB>(Pool::New(settings_.ConnectionString(), options_.pool, logger_),
                              logger_);
  // Opening a pooled connection is the test round trip.
  if (Error err = db->Ping()) {
    // A new handle is published only after a successful ping, so a failed one is closed here. A
    // handle already in use stays open for the next attempt.
    if (fresh) db->Close();
    if (logger_) logger_->Debug("Connection attempt failed: {}", err);
    return Errorf("{}: {}", MissingConnInstance, err.Text());
  }
  bool was_connected = false;
  {
    std::lock_guard lock(mu_);
    was_connected = connected_;
    connected_ = true;
    instance_ = db;
  }
  if (logger_) {
    if (was_connected) logger_->Info("Connection established already.");
    logger_->Info("Connected");
  }
  return Error();
}

// Blocks until connected or until the retries end. Failure is only logged, so callers learn of it
// through Connected or Instance. Clearing stopping_ lets the service start again after Stop.
void Service::Start() {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  Error err = Retry([this] { return attempt(); }, ConnectBackoff(),
                    [this](Duration d) { return sleepUnlessStopped(d); }, options_.random);
  if (err && logger_) logger_->Error("Connection establishing failed.");
}

// The flag wakes a check that is waiting between pings, but cannot interrupt a running statement;
// hence the wait of at most 3 seconds. Moving the thread out leaves nothing joinable for a second
// call.
void Service::endCheck() {
  std::unique_lock lock(check_->mu);
  check_->stop = true;
  check_->cv.notify_all();
  const bool ended = check_->cv.wait_for(lock, kStatusDeadline + 2s, [this] { return !check_->running; });
  std::thread thread = std::move(check_->thread);
  lock.unlock();
  if (!thread.joinable()) return;
  if (ended) {
    thread.join();
  } else {
    thread.detach();  // stuck on a stalled server; it owns what it uses
  }
}

void Service::Stop() {
  endCheck();
  std::shared_ptr<DB> db;
  bool was_connected = false;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    was_connected = connected_;
    connected_ = false;
    db = std::move(instance_);
  }
  stop_cv_.notify_all();
  if (db) db->Close();
  if (logger_) {
    if (!was_connected) logger_->Info("Connection disconnected already.");
    logger_->Info("Disconnected");
  }
}

Result<std::shared_ptr<DB>> Service::Instance() const {
  std::lock_guard lock(mu_);
  if (!instance_) return MissingConnInstance;
  return instance_;
}

bool Service::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

Error Service::StatusCheck() {
  auto db = Instance();
  if (!db) return db.Err();
  const auto deadline = std::chrono::steady_clock::now() + kStatusDeadline;
  // A stalled server (up, but not answering) would hold a statement until TCP
  // gives up, minutes later. The statements run on a thread of their own and
  // the caller waits for them only until the deadline.
  std::thread previous;
  {
    std::lock_guard lock(check_->mu);
    // One check runs at a time, so repeated calls against a stalled server fail at once instead of
    // piling up threads.
    if (check_->running) return ErrDeadlineExceeded;
    check_->running = true;
    check_->stop = false;
    previous = std::move(check_->thread);
  }
  // Destroying a joinable std::thread ends the process, so even a finished one has to be joined.
  if (previous.joinable()) previous.join();  // it has ended
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> err;
  };
  // Shared with the thread, because the caller may give up and return before the result is
  // written.
  auto outcome = std::make_shared<Outcome>();
  std::thread thread([handle = *db, check = check_, outcome, deadline, sleeper = options_.status_sleeper] {
    Error err;
    for (int n = 1;; ++n) {
      if (!handle->Ping()) break;
      // The waits are 100, 200, 300 and 400 ms. With pings that fail at once they add up to 1
      // second, so the fourth wait reaches the deadline.
      const Duration wait = n * kStatusStep;
      bool stopped = false;
      if (sleeper) {
        sleeper(wait);
      } else {
        // Waiting on check->cv lets endCheck cut the pause short.
        std::unique_lock lock(check->mu);
        stopped = check->cv.wait_for(lock, wait, [&] { return check->stop; });
      }
      if (stopped || std::chrono::steady_clock::now() >= deadline) {
        err = ErrDeadlineExceeded;
        break;
      }
    }
    // A ping can succeed after the deadline has passed; the query is then not sent.
    if (!err && std::chrono::steady_clock::now() >= deadline) err = ErrDeadlineExceeded;
    if (!err) {
      auto res = handle->Exec("SELECT true");
      if (!res) {
        err = res.Err();
      } else if (res->size() != 1 || !res->front()[0].as<bool>()) {
        err = Error::New("SELECT true: unexpected answer");
      }
    }
    {
      std::lock_guard lock(outcome->mu);
      outcome->err = err;
    }
    outcome->cv.notify_all();
    std::lock_guard lock(check->mu);
    check->running = false;
    check->cv.notify_all();
  });
  {
    std::lock_guard lock(check_->mu);
    check_->thread = std::move(thread);
  }
  std::unique_lock lock(outcome->mu);
  // The extra 100 ms gives the thread time to report its own result at the deadline.
  if (!outcome->cv.wait_until(lock, deadline + kStatusStep, [&] { return outcome->err.has_value(); })) {
    return ErrDeadlineExceeded;
  }
  return *outcome->err;
}

}  // namespace tavri::toolkit::database
