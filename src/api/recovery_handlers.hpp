#pragma once
// The recovery API: list the backup files, restore one, download a fresh
// backup, upload a backup and restore it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app/application.hpp"
#include "framework/event/event_sink.hpp"
#include "toolkit/database/errors.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/http/responses.hpp"

namespace tavri::api::recovery {

// What the handlers need of the recovery service.
class RecoveryService {
 public:
  virtual ~RecoveryService() = default;

  // Writes a backup file at `dest`. When the deadline passes first the error
  // Is Options::deadline_exceeded ("context deadline exceeded").
  virtual Error RunBackup(std::chrono::steady_clock::time_point deadline,
                          const std::string& dest) = 0;
  // Restores from the file at `path` while `held` holds the restore lock,
  // calling `progress` with the percentage after each restored table.
  virtual Error RunRestore(const std::unique_lock<std::mutex>& held, const std::string& path,
                           const std::function<void(int)>& progress) = 0;
  // Announces a completed restore. Called with the restore lock held.
  virtual void PostRestore() = 0;
  // The one restore lock, shared with the console's restores; it does not
  // own the lock when a restore is running.
  virtual std::unique_lock<std::mutex> TryLockRestore() = 0;
  // What a restore from `path` would do, changing nothing; a refused file
  // fails as the restore would.
  virtual Result<nlohmann::ordered_json> DryRun(const std::string& path) = 0;
};

// The largest body of an import request: a backup file may be up to 8 MiB,
// so a body somewhat larger still reaches the handler and gets its 400,
// while anything beyond this is refused with 413 before it is parsed.
inline constexpr std::uint64_t kImportBodyLimit = 16ull << 20;
inline constexpr std::uint64_t kImportMaxFileSize = 8ull << 20;
inline constexpr const char* kImportPath = "/v1/space/recovery/import";

inline const Error ErrRestoreBusy = Error::Sentinel("a restore is already running");

struct Options {
  std::chrono::steady_clock::duration export_deadline = std::chrono::seconds(10);
  // The error value RunBackup returns when its deadline passes (answered 408).
  Error deadline_exceeded = toolkit::database::ErrDeadlineExceeded;
};

class Handlers {
 public:
  // `folder` is the backup directory (root key recovery.folder).
  Handlers(toolkit::http::RespLogger resp, RecoveryService& service, framework::EventSink& events,
           std::string folder, Options options = {});

  void Query(toolkit::http::Context& ctx) const;
  // POST: restores a stored backup by name; with "?dryRun=true" answers what
  // it would do instead, changing nothing.
  void Restore(toolkit::http::Context& ctx) const;
  void Export(toolkit::http::Context& ctx) const;
  void Import(toolkit::http::Context& ctx) const;

 private:
  Error restore(const std::unique_lock<std::mutex>& held, const std::string& path) const;

  toolkit::http::RespLogger resp_;
  RecoveryService& service_;
  framework::EventSink& events_;
  std::string folder_;
  Options options_;
};

// A backup file as listed.
struct BakFile {
  std::string filename;
  std::string created_at;
  std::int64_t version = 0;
  bool compatible = false;
};
// "<version>_<created_at>.<ext>"; "improper format[%s]" when there are not
// exactly two "_"-separated parts, the integer error for a bad version.
Result<BakFile> ParseFilename(const std::string& name);

}  // namespace tavri::api::recovery

namespace tavri::api {

// The recovery rows of the internal route table, in table order. The import
// route needs the body limit kImportBodyLimit on "/api" + kImportPath.
std::vector<framework::API> RecoveryRoutes(const toolkit::http::RespLogger& resp,
                                           recovery::RecoveryService& service,
                                           framework::EventSink& events, const std::string& folder,
                                           recovery::Options options = {});

}  // namespace tavri::api
