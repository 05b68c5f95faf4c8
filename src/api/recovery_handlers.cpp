/*
 * Lists the backup files of one folder, restores from them, and exports or imports a backup over
 * HTTP. Restore and Import first try to take the service's restore lock, answer 409 if it is
 * taken, and keep it until they return; the private restore method needs that held lock and
 * forwards progress as events. PostRestore follows only a successful restore. Export has the
 * service write a temporary file, reads it back and sends it. ParseFilename derives what a listing
 * shows from the file name alone, without opening the file.
 */
#include "api/recovery_handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include "toolkit/http/responses.hpp"
#include "toolkit/http/validate.hpp"
#include "toolkit/quote.hpp"
#include "toolkit/upload/upload.hpp"
#include "toolkit/uuid.hpp"

namespace tavri::api::recovery {
namespace {

namespace fs = std::filesystem;
using toolkit::http::Context;
using toolkit::http::Json;
using toolkit::http::Schema;

struct RestoreReq {
  std::string filename;
  static const Schema<RestoreReq>& Describe() {
    static const auto s = Schema<RestoreReq>("restoreReq")
                              .Field("Filename", "filename", &RestoreReq::filename, "required");
    return s;
  }
};

// Names that are not backups of their own: the hidden temporary area (and
// anything else hidden), and the "<name>.tmp-<random>" files that atomic
// writers keep beside their target until they are complete.
bool isTemporary(const std::string& name) {
  return name.empty() || name.front() == '.' || name.find(".tmp-") != std::string::npos;
}

Json toJson(const BakFile& f) {
  return Json{{"filename", f.filename},
              {"created_at", f.created_at},
              {"version", f.version},
              {"compatible", f.compatible}};
}

// The error number is passed in as a value, since building the message could change errno.
Error osError(const char* op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  char chunk[64 * 1024];
  Error err;
  // Reads until read returns 0. A failure leaves the loop instead of returning, so the descriptor
  // is closed on one common path, after the message has been built from errno.
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = osError("read", path, errno);
      break;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err) return err;
  return out;
}

}  // namespace

Result<BakFile> ParseFilename(const std::string& name) {
  std::string stem = name;
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // A dot starts an extension only when it comes after the last slash. "1_abc.json" gives the stem
  // "1_abc", and from it version 1 and created_at "abc".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.resize(dot);
  const std::size_t underscore = stem.find('_');
  // Exactly one underscore is accepted: "1abc" and "1_a_b" are both refused.
  if (underscore == std::string::npos || stem.find('_', underscore + 1) != std::string::npos) {
    return Errorf("improper format[{}]", name);
  }
  const std::string version = stem.substr(0, underscore);
  // A decimal integer with an optional sign.
  std::string_view digits = version;
  const bool negative = !digits.empty() && digits.front() == '-';
  // One leading sign is dropped, so "+1" reads as 1, while an empty version or a sign alone fails
  // the test for digits below.
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("parsing version {}: invalid syntax", Quote(version));
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // A signed 64-bit integer reaches one further down than up: -9223372036854775808 is accepted,
  // 9223372036854775808 is out of range.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec != std::errc() || magnitude > limit) {
    return Errorf("parsing version {}: value out of range", Quote(version));
  }
  // Negating while still unsigned avoids signed overflow for the smallest value. For 5, 0 - 5
  // wraps to 2^64 - 5, which converts to -5.
  const std::int64_t v =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  // Other versions still parse and are listed, but marked as not compatible.
  return BakFile{name, stem.substr(underscore + 1), v, v == 1};
}

Handlers::Handlers(toolkit::http::RespLogger resp, RecoveryService& service,
                   framework::EventSink& events, std::string folder, Options options)
    : resp_(std::move(resp)),
      service_(service),
      events_(events),
      folder_(std::move(folder)),
      options_(options) {}

void Handlers::Query(Context& ctx) const {
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return resp_.Err(ctx, 500, Errorf("open {}: {}", folder_, ec.message()));
  std::vector<std::string> names;
  // When increment fails, the iterator becomes the end iterator and the loop stops, so ec has to
  // be tested after the loop to tell a read error from a complete listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!isTemporary(name)) names.push_back(std::move(name));
  }
  if (ec) return resp_.Err(ctx, 500, Errorf("readdir {}: {}", folder_, ec.message()));
  std::sort(names.begin(), names.end());
  // Answering here also guarantees the search for the latest file at least one name, so newest is
  // set when it is dereferenced.
  if (names.empty()) return toolkit::http::Collection(ctx, 200, Json::array(), 0);

  // Any value other than "false" selects this branch.
  if (auto latest = ctx.Req.QueryParam("latest"); latest && *latest != "false") {
    const std::string* newest = nullptr;
    struct timespec newest_time {};
    for (const std::string& name : names) {
      struct stat st {};
      const std::string path = folder_ + "/" + name;
      if (::lstat(path.c_str(), &st) != 0)
        return resp_.Err(ctx, 500, osError("lstat", path, errno));
      const auto& t = st.st_mtim;
      // Seconds are compared first, then nanoseconds. Because of the >=, files with identical
      // times resolve to the one that sorts last by name.
      if (!newest || t.tv_sec > newest_time.tv_sec ||
          (t.tv_sec == newest_time.tv_sec && t.tv_nsec >= newest_time.tv_nsec)) {
        newest = &name;
        newest_time = t;
      }
    }
    // The newest file is chosen by modification time before its name is looked at. If that name
    // does not parse, the answer is 500, whereas the full listing below logs such a name and goes
    // on.
    auto parsed = ParseFilename(*newest);
    if (!parsed) return resp_.Err(ctx, 500, parsed.Err());
    return toolkit::http::Collection(ctx, 200, toJson(*parsed), 1);
  }

  Json list = Json::array();
  for (const std::string& name : names) {
    auto parsed = ParseFilename(name);
    if (!parsed) {
      resp_.Log()->Error("parsing filename: {}", Quote(parsed.Err().Text()));
      continue;
    }
    list.push_back(toJson(*parsed));
  }
  // Counted after the loop, so skipped names are not part of the total.
  const std::size_t total = list.size();
  toolkit::http::Collection(ctx, 200, list, total);
}

Error Handlers::restore(const std::unique_lock<std::mutex>& held, const std::string& path) const {
  // The caller passes its lock as proof that it holds it and must keep it for the whole run. Each
  // percentage the service reports is sent on as a progress event.
  return service_.RunRestore(held, path, [this](int percent) {
    events_.SendBinme(framework::events::kRestoreProgress, {{"percent", percent}});
  });
}

void Handlers::Restore(Context& ctx) const {
  RestoreReq body;
  if (Error err = ctx.BindBody(body)) return resp_.Err(ctx, 400, err);
  // A dry run reads the file and the stored state only: it neither waits
  // for nor blocks a restore.
  const bool dry_run = ctx.Req.QueryValue("dryRun") == "true";
  // Stays empty for a dry run. Otherwise it is held to the end of the function, so PostRestore
  // also runs under it.
  std::unique_lock<std::mutex> lock;
  if (!dry_run) {
    lock = service_.TryLockRestore();
    if (!lock.owns_lock()) return resp_.Err(ctx, 409, ErrRestoreBusy);
  }

  // Only the last element of the name counts; hidden names are temporaries.
  const std::string name = toolkit::upload::SanitizeFilename(body.filename);
  const std::string path = folder_ + "/" + name;
  struct stat st {};
  // The name "/" is refused explicitly, because appended to the folder it would name the folder
  // itself, which stat would find. The error quotes the name as the client sent it, not the
  // sanitized one.
  if (isTemporary(name) || name == "/" || ::stat(path.c_str(), &st) != 0) {
    return resp_.Err(ctx, 404, Errorf("file[{}], not present on system", body.filename));
  }
  if (dry_run) {
    auto report = service_.DryRun(path);
    if (!report) return resp_.Err(ctx, 400, report.Err());
    return toolkit::http::Single(ctx, 200, *report);
  }
  if (Error err = restore(lock, path)) return resp_.Err(ctx, 500, err);
  service_.PostRestore();
  ctx.Raw(204, {}, "");
}

void Handlers::Export(Context& ctx) const {
  // A name of its own in the hidden temporary area: it never replaces a
  // scheduled backup written in the same second, and never shows in a listing.
  if (Error err = toolkit::upload::EnsureTempArea(folder_)) return resp_.Err(ctx, 500, err);
  const std::string dest =
      toolkit::upload::TempArea(folder_) + "/export-" + toolkit::NewUUID() + ".json";
  // Removes the export file on every return below, including a failed backup or read. ENOENT is
  // not an error here, since a backup can fail before it creates the file. It refers to dest,
  // which is declared earlier and so is destroyed later.
  struct Remove {
    const std::string& path;
    const toolkit::http::RespLogger& resp;
    ~Remove() {
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
      const Error err = osError("remove", path, errno);
      resp.Log()->Error("clearing temp config file: {}", Quote(err.Text()));
    }
  } remove{dest, resp_};

  // An absolute point on the steady clock, so changes of the wall clock do not move the deadline.
  const auto deadline = std::chrono::steady_clock::now() + options_.export_deadline;
  if (Error err = service_.RunBackup(deadline, dest)) {
    // Running past the deadline is answered with 408, other backup failures with 500.
    const bool late = Is(err, options_.deadline_exceeded);
    return resp_.Err(ctx, late ? 408 : 500, err);
  }
  // The whole file is read into memory, so the answer no longer depends on it when remove deletes
  // it on return.
  auto content = readFile(dest);
  if (!content) return resp_.Err(ctx, 500, content.Err());
  ctx.Raw(200, {}, std::move(*content));
}

void Handlers::Import(Context& ctx) const {
  // Refused before anything is parsed or stored.
  std::unique_lock<std::mutex> lock = service_.TryLockRestore();
  if (!lock.owns_lock()) return resp_.Err(ctx, 409, ErrRestoreBusy);

  namespace up = toolkit::upload;
  auto uploads = up::Uploads::New(
      ctx.Req, "file", folder_, resp_.Log(),
      {up::RestrictFormats({".json", "text/plain; charset=utf-8"}),
       up::MaxFileSize(kImportMaxFileSize), up::FileMode(0600), up::RefuseExisting()});
  if (!uploads) return resp_.Err(ctx, 500, uploads.Err());
  // Tested before Upload is called, so a request with no file or with several gets a 400 without
  // starting the upload.
  if ((*uploads)->Files().size() != 1) {
    return resp_.Err(ctx, 400, Error::New("must restore one file at a time"));
  }
  if (Error err = (*uploads)->Upload()) {
    // Errors caused by the file itself, its format, size or name, become 400, a name already in
    // use becomes 409, and the rest stay 500.
    int status = 500;
    if (Is(err, up::ErrUnacceptedFormat) || Is(err, up::ErrMaxSizeExceeded) ||
        Is(err, up::ErrInvalidFilename)) {
      status = 400;
    } else if (Is(err, up::ErrFileExists)) {
      status = 409;
    }
    return resp_.Err(ctx, status, err);
  }
  // The path has to be built before the next line, which drops the upload object that holds the
  // name.
  const std::string path = folder_ + "/" + (*uploads)->Files().front().name;
  uploads = Error();  // the temporary parts go before the restore starts
  if (Error err = restore(lock, path)) return resp_.Err(ctx, 500, err);
  service_.PostRestore();
  ctx.Raw(204, {}, "");
}

}  // namespace tavri::api::recovery

namespace tavri::api {

std::vector<framework::API> RecoveryRoutes(const toolkit::http::RespLogger& resp,
                                           recovery::RecoveryService& service,
                                           framework::EventSink& events, const std::string& folder,
                                           recovery::Options options) {
  // The routes share this object, which copies the folder and options but refers to the service
  // and the event sink, so both must outlive the routes.
  auto h = std::make_shared<recovery::Handlers>(resp, service, events, folder, options);
  std::vector<framework::API> apis;
  apis.push_back({"GET", "/v1/space/recovery", [h](toolkit::http::Context& c) { h->Query(c); }});
  apis.push_back({"POST", "/v1/space/recovery", [h](toolkit::http::Context& c) { h->Restore(c); }});
  apis.push_back(
      {"GET", "/v1/space/recovery/export", [h](toolkit::http::Context& c) { h->Export(c); }});
  apis.push_back({"POST", recovery::kImportPath, [h](toolkit::http::Context& c) { h->Import(c); }});
  return apis;
}

}  // namespace tavri::api
