#include "toolkit/database/pool.hpp"

#include <poll.h>

#include <pqxx/errorhandler>

#include "toolkit/database/errors.hpp"

namespace tavri::toolkit::database {
namespace {

// Server notices ("relation ... already exists, skipping") would otherwise be
// printed on stderr by libpqxx.
class NoticeToLog : public pqxx::errorhandler {
 public:
  NoticeToLog(pqxx::connection_base& conn, std::shared_ptr<Logger> logger)
      : pqxx::errorhandler(conn), logger_(std::move(logger)) {}
  bool operator()(const char msg[]) noexcept override {
    try {
      if (logger_) {
        std::string text(msg);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        logger_->Debug("{}", text);
      }
    } catch (...) {
    }
    return false;  // handled; no other handler needed
  }

 private:
  std::shared_ptr<Logger> logger_;
};

}  // namespace

bool SessionEnded(pqxx::connection& conn) {
  if (!conn.is_open()) return true;
  pollfd pfd{conn.sock(), POLLIN, 0};
  if (pfd.fd < 0) return true;
  const int n = ::poll(&pfd, 1, 0);
  // Between statements nothing is due from the server: readable, hung up or
  // in error means it said goodbye. (An unprompted parameter report after a
  // configuration reload would also count; dropping a live connection then
  // only costs a reconnect.)
  return n != 0;
}

struct Lease::Slot {
  std::unique_ptr<pqxx::connection> conn;
  // Declared after conn, so it is destroyed (and unregisters) first.
  std::unique_ptr<NoticeToLog> notices;
};

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)), conn_(slot_->conn.get()) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)),
      slot_(std::move(other.slot_)),
      conn_(std::exchange(other.conn_, nullptr)),
      broken_(other.broken_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    slot_ = std::move(other.slot_);
    conn_ = std::exchange(other.conn_, nullptr);
    broken_ = other.broken_;
  }
  return *this;
}

Lease::~Lease() {
  Release();
}

pqxx::connection& Lease::Conn() const {
  return *conn_;
}

void Lease::Release() {
  if (!slot_) return;
  conn_ = nullptr;
  auto pool = std::move(pool_);
  pool->giveBack(std::move(slot_), broken_);
}

std::shared_ptr<Pool> Pool::New(std::string conninfo, PoolOptions options,
                                std::shared_ptr<Logger> logger) {
  if (options.max_size == 0) options.max_size = 1;
  return std::shared_ptr<Pool>(new Pool(std::move(conninfo), options, std::move(logger)));
}

Pool::Pool(std::string conninfo, PoolOptions options, std::shared_ptr<Logger> logger)
    : conninfo_(std::move(conninfo)), options_(options), logger_(std::move(logger)) {}

Pool::~Pool() = default;

Result<std::unique_ptr<Lease::Slot>> Pool::connect() {
  try {
    auto slot = std::make_unique<Lease::Slot>();
    slot->conn = std::make_unique<pqxx::connection>(conninfo_);
    // A connection that broke is replaced by the pool, never reopened behind
    // its back by libpqxx.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    slot->conn->inhibit_reactivation(true);
#pragma GCC diagnostic pop
    slot->notices = std::make_unique<NoticeToLog>(*slot->conn, logger_);
    return slot;
  } catch (const std::exception& e) {
    return FromException(e);
  }
}

Result<Lease> Pool::Acquire() {
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return ErrPoolClosed;
    if (!idle_.empty()) {
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (!SessionEnded(*slot->conn)) return Lease(shared_from_this(), std::move(slot));
      slot.reset();  // closes the dead connection outside the lock
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < options_.max_size) {
      ++open_;  // reserve the place while connecting without the lock
      lock.unlock();
      auto slot = connect();
      lock.lock();
      if (!slot) {
        --open_;
        cv_.notify_one();
        return slot.Err();
      }
      if (closed_) {
        --open_;
        lock.unlock();
        return ErrPoolClosed;  // the slot closes on the way out
      }
      return Lease(shared_from_this(), std::move(slot.Value()));
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return ErrPoolTimeout;
    }
  }
}

void Pool::giveBack(std::unique_ptr<Lease::Slot> slot, bool broken) {
  const bool keep = !broken && slot->conn && slot->conn->is_open();
  std::unique_lock lock(mu_);
  if (keep && !closed_) {
    idle_.push_back(std::move(slot));
    lock.unlock();
    cv_.notify_one();
    return;
  }
  --open_;
  lock.unlock();
  cv_.notify_one();
  slot.reset();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Lease::Slot>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  cv_.notify_all();
}

std::size_t Pool::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t Pool::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace tavri::toolkit::database
