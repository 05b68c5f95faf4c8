#pragma once
// What the simulated devices did and were told, in order, for the control
// API: tests read it, and wait on it instead of sleeping.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wire/json_limits.hpp"

namespace tavri::tools::device_sim {

using wire::Json;

struct JournalFilter {
  std::string mac;   // empty: any device
  std::string what;  // empty: any kind
  std::string name;  // empty: any name
  std::uint64_t after = 0;

  bool Matches(const Json& entry) const;
};

class Journal {
 public:
  // Entries beyond this many are dropped, oldest first.
  static constexpr std::size_t kCapacity = 20000;

  explicit Journal(boost::asio::io_context& io) : io_(io) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Records one entry {seq, time, mac, what, name, detail}; returns its seq.
  std::uint64_t Add(const std::string& mac, const std::string& what, const std::string& name,
                    Json detail = Json::object());

  // {"events": [matching entries], "last": seq of the newest entry}.
  Json Find(const JournalFilter& filter) const;

  // Calls `done` with Find(filter) as soon as one entry matches, or after
  // `wait` with whatever matches then (possibly nothing). `done` runs on an
  // I/O thread or on the caller's thread and must not block.
  void Wait(const JournalFilter& filter, std::chrono::milliseconds wait,
            std::function<void(Json)> done);

  // Answers every pending wait now (at shutdown).
  void ReleaseWaiters();

 private:
  struct Waiter;
  Json findLocked(const JournalFilter& filter) const;

  boost::asio::io_context& io_;
  mutable std::mutex mu_;
  std::deque<Json> entries_;
  std::uint64_t last_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tavri::tools::device_sim
