#pragma once
// Firmware file delivery: a device's request for an image is answered from
// the on-disk cache when the file there matches the release's checksum, else
// by one download that goes to the device and to the cache at once. Devices
// asking for a file that is being downloaded wait for that download, holding
// no worker, and are then served from disk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/firmware/liaison.hpp"
#include "framework/firmware/manager.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::framework::firmware {

// The progress table of one transfer: tab-aligned columns of MiB
// transferred and total, percentage, elapsed seconds, speed and the time
// remaining. A zero or unknown (negative) total, or no speed yet, gives "?"
// where a figure cannot be computed.
std::string ProgressTable(std::int64_t transferred, std::int64_t total, double elapsed_seconds);

// Progress of one transfer, reported while it runs and once at its end.
class Writer {
 public:
  Writer(std::shared_ptr<toolkit::Logger> log, std::string version, std::int64_t total);

  void Add(std::uint64_t n) { transferred_.fetch_add(static_cast<std::int64_t>(n)); }
  void Set(std::uint64_t n) { transferred_.store(static_cast<std::int64_t>(n)); }
  std::int64_t Transferred() const { return transferred_.load(); }
  std::int64_t Total() const { return total_; }
  const std::string& Version() const { return version_; }

  // The table at debug level (nothing unless the logger is that verbose).
  void print() const;
  // Raises the done signal once and logs the final report.
  void Done();
  bool IsDone() const;
  // Blocks until Done.
  void Wait();

 private:
  std::shared_ptr<toolkit::Logger> log_;
  std::string version_;
  std::int64_t total_;
  std::atomic<std::int64_t> transferred_{0};
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// One download in flight; devices asking for the same file wait on it.
class Download {
 public:
  // `fn` runs once the download ended, with whether the file is now in the
  // cache; at once when it already ended.
  void OnDone(std::function<void(bool kept)> fn);
  void Finish(bool kept);
  std::shared_ptr<Writer> writer;

 private:
  std::mutex mu_;
  bool done_ = false, kept_ = false;
  std::vector<std::function<void(bool)>> waiters_;
};

// Downloads in flight by "<sku>/<file>".
class Outstanding {
 public:
  // Registers `d` unless a download of `key` is there; returns the registered one.
  std::shared_ptr<Download> Add(const std::string& key, std::shared_ptr<Download> d);
  std::shared_ptr<Download> Get(const std::string& key) const;
  void Remove(const std::string& key, const Download* d);
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Download>> map_;
};

struct DeliveryOptions {
  // Bytes queued toward a device before the download waits for it.
  std::size_t window = 1024 * 1024;
  std::chrono::milliseconds report_period{1000};
};

class FileDelivery final : public Delivery {
 public:
  // Clears temporaries a killed process left in the cache.
  explicit FileDelivery(std::shared_ptr<Liaison> liaison, DeliveryOptions options = {});
  // Stops the downloads in flight and waits for their threads.
  ~FileDelivery() override;
  FileDelivery(const FileDelivery&) = delete;
  FileDelivery& operator=(const FileDelivery&) = delete;

  void Retrieve(const toolkit::http::Request& req, const std::string& sku, const std::string& file,
                Answer answer) override;

  const Outstanding& InFlight() const { return outstanding_; }

 private:
  struct Job;
  Result<toolkit::http::Response> deliver(const Job& job);
  bool validSha256(const std::string& path, const SemVer& release);
  void download(std::shared_ptr<Job> job);
  void runDownload(std::shared_ptr<Job> job, std::shared_ptr<Download> d, std::stop_token stop);
  void afterWait(std::shared_ptr<Job> job, bool kept);
  void spawn(std::function<void(std::stop_token)> fn);
  void reportLoop(std::stop_token stop);
  void clearTemporaries();

  std::shared_ptr<Liaison> liaison_;
  std::shared_ptr<toolkit::Logger> log_;
  DeliveryOptions opt_;
  Outstanding outstanding_;

  // Files whose checksum was computed, by path, while they stay unchanged.
  struct Verified {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0;
    std::string sha256_hex;
  };
  std::mutex verified_mu_;
  std::map<std::string, Verified> verified_;

  std::mutex threads_mu_;
  bool stopping_ = false;
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Worker> threads_;

  std::mutex writers_mu_;
  std::condition_variable_any writers_cv_;
  std::vector<std::weak_ptr<Writer>> writers_;
  std::jthread reporter_;
};

}  // namespace tavri::framework::firmware
