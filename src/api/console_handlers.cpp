/*
 * Serves the console's calls to this application: state reads, support dumps and backup transfers
 * in a directory the caller names, and a relay to the cloud. Dumps, transfers and the relay are
 * refused unless the peer is loopback and no forwarding header is present. A support dump logs
 * single failures and carries on, while a backup or restore stops at the first error and reports
 * it. The handler routes share ownership of the handlers, but the application and the cloud
 * manager are held by reference and must outlive them.
 */
#include "api/console_handlers.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "toolkit/http/validate.hpp"
#include "toolkit/quote.hpp"
#include "toolkit/json.hpp"

namespace tavri::api {
namespace {

namespace fs = std::filesystem;
using toolkit::http::Context;
using toolkit::http::Schema;

// The full-data flag is read by the backup export only; support dump and import bind the same body
// and ignore it. An empty dir is turned away by the absolute-path checks.
struct DirRequest {
  std::string dir;
  bool with_full_data = false;
  static const Schema<DirRequest>& Describe() {
    static const auto s = Schema<DirRequest>("DirRequest")
                              .Field("Dir", "dir", &DirRequest::dir, "")
                              .Field("WithFullData", "withFullData", &DirRequest::with_full_data, "");
    return s;
  }
};

// The host part of "ip:port" or "[ip]:port".
std::string hostOf(const std::string& remote) {
  // "[::1]:5000" has its ']' at index 4, so three characters from index 1 give "::1". The brackets
  // must go because inet_pton takes bare addresses.
  if (!remote.empty() && remote[0] == '[') return remote.substr(1, remote.find(']') - 1);
  return remote.substr(0, remote.rfind(':'));
}

bool loopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

void raw(Context& ctx, int status, const std::string& type, std::string body) {
  ctx.Resp.headers.Set("Content-Type", type);
  ctx.Resp.Write(status, std::move(body));
}

// Creates or truncates the destination (mode 0666 before the mask).
Error copyFile(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return Errorf("open {}: {}", from.string(), std::strerror(errno));
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return Errorf("open {}: {}", to.string(), std::strerror(errno));
  out << in.rdbuf();
  if (!out.flush()) return Errorf("write {}: {}", to.string(), std::strerror(errno));
  return {};
}

}  // namespace

bool ConsoleUserAgent(std::string_view user_agent) {
  // The token must stand between spaces or the ends of the text: "curl Tavri-OS/4.1.2" matches,
  // "xTavri-OS/4.1.2" does not. An upper-case letter in the version also prevents a match. The
  // pattern is static so that it is compiled once, not on each call.
  static const std::regex kPattern("(?:^| )Tavri-OS/[0-9a-z.\\-+~]+(?: |$)");
  return std::regex_search(user_agent.begin(), user_agent.end(), kPattern);
}

ConsoleHandlers::ConsoleHandlers(framework::Application& app, framework::console::CloudAPIManager& cloud,
                                 std::shared_ptr<framework::backup::Manager> backup)
    : app_(app), cloud_(cloud), backup_(std::move(backup)), log_(app.Logger("velmo")) {}

void ConsoleHandlers::GetStatus(Context& ctx) const {
  log_->Debug("get app status");
  raw(ctx, 200, "application/json", toolkit::json::Dump(app_.Status().Status()));
}

void ConsoleHandlers::GetManifest(Context& ctx) const {
  log_->Debug("get app manifest");
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  apps.push_back(app_.GetManifest().ToJson());
  raw(ctx, 200, "application/json", toolkit::json::Dump(nlohmann::ordered_json{{"apps", apps}}));
}

// Writes the 403 answer itself before returning false, so the caller must return at once and write
// nothing more. A loopback peer alone is not enough: a proxy on this machine also connects from
// loopback, and X-Forwarded-For reveals such a relayed request.
bool ConsoleHandlers::localCaller(Context& ctx, const char* api) const {
  const std::string host = hostOf(ctx.Req.remote_addr);
  if (!loopback(host)) {
    log_->Warn("IP {} tries to access {} API", host, api);
    ctx.Forbidden();
    return false;
  }
  if (ctx.Req.headers.Has("X-Forwarded-For")) {
    log_->Warn("forwarded IP {} tries to access {} API", joined(ctx.Req.headers.Values("X-Forwarded-For")), api);
    ctx.Forbidden();
    return false;
  }
  return true;
}

void ConsoleHandlers::GetSupportDumps(Context& ctx) const {
  if (!localCaller(ctx, "support dump")) return;
  DirRequest req;
  if (Error err = ctx.BindBody(req)) return ctx.BadRequest(err);
  // A relative path would depend on the working directory of this process, which the caller cannot
  // know.
  if (!fs::path(req.dir).is_absolute()) return ctx.BadRequest(Errorf("dir must be an absolute path"));
  log_->Debug("Prepare support dump in {}", req.dir);
  // The hooks run before the dump table is read, so files they produce can still be collected. A
  // failing hook is logged and does not stop the dump.
  for (const auto& hook : app_.SupportBeforeHooks()) {
    if (Error err = hook()) log_->Error("running support extension func: {}", Quote(err.Text()));
  }
  for (const auto& [space, paths] : app_.SupportDumps()) {
    const fs::path target = fs::path(req.dir) / space;
    // Creates one level only, so the requested directory itself must already exist. EEXIST is
    // accepted to let a dump be repeated into the same place; any other failure skips this space
    // and goes on with the next.
    if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
      log_->Error("mkdir err: mkdir {}: {}", target.string(), std::strerror(errno));
      continue;
    }
    for (const auto& path : paths) {
      std::error_code ec;
      const auto status = fs::status(path, ec);
      if (ec) {
        log_->Error("stat: {}", Quote("stat " + path + ": " + ec.message()));
        continue;
      }
      auto copy = [&](const fs::path& from) {
        // Only the file name is kept: /var/log/a.log ends up as a.log directly under the space's
        // directory.
        const fs::path to = target / from.filename();
        if (Error err = copyFile(from, to)) {
          log_->Error("Failed to copy the file {} to {}, err: {}", from.string(), to.string(), err);
        }
      };
      if (fs::is_regular_file(status)) {
        copy(path);
        continue;
      }
      // Only the files directly inside a directory are dumped.
      log_->Error("file is not regular: {}", fs::path(path).filename().string());
      // The error_code forms keep an unreadable directory from throwing. An error while opening or
      // advancing ends the loop and is logged after it; files copied by then stay.
      for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        // is_regular_file follows links, so the separate is_symlink test is what leaves linked
        // files out.
        if (it->is_regular_file(fec) && !it->is_symlink(fec)) {
          copy(it->path());
        } else {
          log_->Error("file is not regular: {}", it->path().filename().string());
        }
      }
      if (ec) log_->Error("filepath walk err: {}", ec.message());
    }
  }
  ctx.Ok();
}

void ConsoleHandlers::Backup(Context& ctx) const { transfer(ctx, false); }
void ConsoleHandlers::Restore(Context& ctx) const { transfer(ctx, true); }

// Export and import take the same checks before the backup manager runs.
void ConsoleHandlers::transfer(Context& ctx, bool restore) const {
  if (!localCaller(ctx, restore ? "backup import" : "backup export")) return;
  DirRequest req;
  if (Error err = ctx.BindBody(req)) return ctx.BadRequest(err);
  if (!fs::path(req.dir).is_absolute()) return ctx.BadRequest(Errorf("dir must be an absolute path"));
  log_->Info("{} request received", restore ? "restore" : "backup");
  struct stat st {};
  // A directory that cannot be examined, including a missing one, gives 500, while a path that
  // exists but is no directory gives 400 below.
  if (::stat(req.dir.c_str(), &st) != 0) {
    Error err = Errorf("stat {}: {}", req.dir, std::strerror(errno));
    log_->Error("read dir error: {}", err);
    return ctx.InternalError(err);
  }
  if (!S_ISDIR(st.st_mode)) {
    log_->Error("dir({}) is not a directory", req.dir);
    return ctx.BadRequest(Errorf("dir is not a directory"));
  }
  Error err = restore ? backup_->Restore(req.dir) : backup_->Backup(req.dir, req.with_full_data);
  if (err) {
    log_->Error("{}: {}", restore ? "failed to restore" : "failed to create backup", err);
    return ctx.InternalError(err);
  }
  log_->Info("{}", restore ? "restore imported" : "backup exported");
  ctx.Ok();
}

void ConsoleHandlers::CloudDM(Context& ctx) const {
  const std::string host = hostOf(ctx.Req.remote_addr);
  if (!loopback(host)) {
    log_->Warn("IP {} tries to access get cloud DM API", host);
    return ctx.Forbidden();
  }
  if (ctx.Req.headers.Has("X-Forwarded-For")) {
    log_->Warn("forwarded IP {} tries to access cloud DM API", joined(ctx.Req.headers.Values("X-Forwarded-For")));
    return ctx.Forbidden();
  }
  const std::string agent = ctx.Req.headers.Get("User-Agent");
  if (!ConsoleUserAgent(agent)) {
    log_->Warn("client with invalid user-agent {} tries to access cloud DM API", agent);
    return ctx.Forbidden();
  }
  // The body is relayed without being parsed here. A default stop_token has no stop state, so
  // nothing on this side can cancel the request.
  const auto reply = cloud_.RequestDM(std::stop_token(), ctx.Req.body);
  if (reply.Err) {
    log_->Error("failed to process cloud DM: {}", reply.Err);
    // A status below 400 would make a failed relay look successful, so it becomes 500: an error
    // with status 200 is answered as 500, one with 404 stays 404.
    return raw(ctx, reply.StatusCode >= 400 ? reply.StatusCode : 500, "text/plain", reply.Err.Text());
  }
  log_->Info("cloud DM finished");
  raw(ctx, 200, "application/octet-stream", reply.Text);
}

void ConsoleHandlers::HealthCheck(Context& ctx) const { ctx.Ok(); }

std::vector<framework::API> ConsoleHandlers::Routes(std::shared_ptr<ConsoleHandlers> self) const {
  using toolkit::http::Runs;
  // Each lambda copies the shared pointer and so keeps the handlers alive. The two storage routes
  // below capture a plain pointer to the application instead.
  auto h = [self](void (ConsoleHandlers::*fn)(Context&) const) {
    return [self, fn](Context& c) { ((*self).*fn)(c); };
  };
  return {
      {"GET", "/velmo/status", h(&ConsoleHandlers::GetStatus), false, Runs::kInline},
      {"GET", "/velmo/manifest", h(&ConsoleHandlers::GetManifest), false, Runs::kInline},
      {"POST", "/velmo/support-dump", h(&ConsoleHandlers::GetSupportDumps)},
      {"POST", "/velmo/backup/import", h(&ConsoleHandlers::Restore)},
      {"POST", "/velmo/backup/export", h(&ConsoleHandlers::Backup)},
      {"POST", "/velmo/cloud-dm", h(&ConsoleHandlers::CloudDM)},
      {"GET", "/sys/healthcheck", h(&ConsoleHandlers::HealthCheck), false, Runs::kInline},
      // Readiness looks at the file system: on the workers.
      {"GET", "/sys/storage", [app = &app_](Context& c) { app->StorageManager().GetStorage(c); }},
      {"GET", "/sys/storage/state", [app = &app_](Context& c) { app->StorageManager().GetStorageState(c); }},
  };
}

}  // namespace tavri::api
