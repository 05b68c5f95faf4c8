/*
 * Builds a JSON report of build, version and process facts and serves it in several forms, and
 * also answers the readiness probe. Pull makes the report from scratch on each call. Info sends
 * the short form through a per-thread cache, Livez sends the verbose form uncached, and
 * SupportPrep writes the verbose form to a file. Readyz does not use the report: it runs the
 * configured checks in parallel and merges their outcomes under a mutex.
 */
#include "api/info.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "api/build_info.hpp"
#include "toolkit/json.hpp"

namespace tavri::api {
namespace {

using Json = nlohmann::ordered_json;

// "key: value" lines of /proc/self/status as numbers, for the ones asked.
long procStatus(const std::string& key) {
  // The colon is part of the match, so a key that is only the beginning of a longer one does not
  // match. For "Threads:" followed by a tab and 12, atol starts after the colon, skips the tab and
  // returns 12; a unit such as kB after the number is ignored. A missing key or an unreadable file
  // gives 0.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

void putIfSet(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// The zero time when nothing usable was recorded.
std::string buildTime(const std::string& recorded) {
  std::tm tm{};
  // strptime returns null on a mismatch and otherwise the first character it did not consume.
  // Requiring the terminator there also rejects a valid time with text after the Z.
  const char* end = strptime(recorded.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return end && *end == '\0' ? recorded : "0001-01-01T00:00:00Z";
}

}  // namespace

Json Pull(bool verbose) {
  const BuildInfo& b = GetBuildInfo();
  Json report = Json::object();
  report["status"] = "up";
  char host[256] = {};
  // The buffer starts zeroed and its last byte is never offered to gethostname, so the name is
  // terminated even if it was cut.
  report["host"] = gethostname(host, sizeof host - 1) == 0 ? std::string(host) : "hostname unavailable";

  Json build = Json::object();
  build["build_time"] = buildTime(b.build_time);
  build["toolchain"] = b.toolchain;
  build["os"] = b.os;
  build["arch"] = b.arch;
  if (verbose) {
    putIfSet(build, "build_mode", b.build_mode);
    putIfSet(build, "compiler", b.compiler);
    putIfSet(build, "cxx_flags", b.cxx_flags);
    putIfSet(build, "linker_flags", b.linker_flags);
  }
  report["build"] = std::move(build);

  Json vcs = Json::object();
  vcs["vcs"] = b.commit.empty() ? "" : "git";
  vcs["version"] = b.version;
  vcs["vcs_branch"] = b.branch;
  vcs["commit"] = b.commit;
  vcs["commit_time"] = b.commit_time;
  vcs["modified"] = b.modified;
  report["vcs"] = std::move(vcs);

  if (verbose) {
    Json diag = Json::object();
    diag["num_cpu"] = std::thread::hardware_concurrency();
    // procStatus gives 0 when it finds nothing, but a running process has at least one thread.
    diag["threads"] = std::max(1L, procStatus("Threads"));
    const struct mallinfo2 mi = mallinfo2();
    diag["allocator"] = Json{{"arena_bytes", mi.arena},
                             {"in_use_bytes", mi.uordblks},
                             {"free_bytes", mi.fordblks},
                             {"mmap_bytes", mi.hblkhd}};
    diag["memory"] = Json{{"rss_kib", procStatus("VmRSS")},
                          {"peak_rss_kib", procStatus("VmHWM")},
                          {"virtual_kib", procStatus("VmSize")}};
    report["diagnostics"] = std::move(diag);
  }
  return report;
}

namespace {

// The short report depends on process-wide facts only, of which only the host
// name can change while the process runs: each thread reads it again once a
// second and builds the answer again when it changed. No lock is shared
// between the I/O threads answering it.
Result<std::string> shortInfo() {
  thread_local std::time_t checked = 0;
  thread_local std::string host_seen;
  thread_local std::string body;
  const std::time_t now = std::time(nullptr);
  // An empty body means nothing was built yet on this thread, so a first build that failed is
  // tried again on the next call, even within the same second.
  if (now == checked && !body.empty()) return body;
  char host[256] = {};
  std::string name = gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
  checked = now;
  if (body.empty() || name != host_seen) {
    Json report = Pull(false);
    // True only for a version that begins with "fw": "fw1.2" matches, "1.2-fw" does not.
    report["fw_build"] = report["vcs"]["version"].get<std::string>().rfind("fw", 0) == 0;
    auto bytes = toolkit::http::Dump(toolkit::http::SingleEnvelope(report));
    if (!bytes) return bytes.Err();
    body = std::move(bytes).Value();
    host_seen = std::move(name);
  }
  return body;
}

}  // namespace

Error SupportPrep(const std::string& path) {
  // The file is emptied before the report is built, so a failed encoding leaves an empty file
  // behind.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("create: open {}: {}", path, std::strerror(errno));
  std::string text;
  try {
    text = toolkit::json::Dump(Pull(true));
  } catch (const nlohmann::json::exception& e) {
    ::close(fd);
    return Errorf("encode: {}", e.what());
  }
  // The same escaping a browser-safe JSON encoder applies.
  std::string escaped;
  // In JSON these three characters can occur only inside strings, so replacing them with escapes
  // leaves the parsed content the same.
  for (char c : text) {
    if (c == '<') escaped += "\\u003c";
    else if (c == '>') escaped += "\\u003e";
    else if (c == '&') escaped += "\\u0026";
    else escaped += c;
  }
  escaped += '\n';
  const char* p = escaped.data();
  std::size_t left = escaped.size();
  // write may accept only part of the data, so the loop moves on by what was taken and repeats a
  // call interrupted by a signal.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Errorf("encode: write {}: {}", path, std::strerror(err));
    }
    p += n;
    left -= std::size_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return Errorf("encode: close {}: {}", path, std::strerror(errno));
  return {};
}

void InfoHandlers::Info(toolkit::http::Context& ctx) const {
  auto body = shortInfo();
  if (!body) {
    ctx.InternalError(body.Err());
    return;
  }
  ctx.Resp.headers.Set("Content-Type", "application/json");
  ctx.Resp.Write(200, std::move(body).Value());
}

void InfoHandlers::Livez(toolkit::http::Context& ctx) const { ctx.JSON(200, Pull(true)); }

void InfoHandlers::Readyz(toolkit::http::Context& ctx) const {
  std::mutex mu;
  Json services = Json::array();
  bool ok = true;
  std::vector<std::thread> threads;
  for (const auto& check : checks_) {
    // Each thread has its own copy of the check and refers to the locals of this function, which
    // is valid because all threads are joined before it returns. A check has to report failure
    // through its Error: an exception leaving a std::thread ends the process.
    threads.emplace_back([&, check] {
      Error err = check.check();
      Json record = Json::object();
      record["name"] = check.name;
      record["status"] = err ? "NOT OK" : "OK";
      if (err && !err.Text().empty()) record["error"] = err.Text();
      // Taken only after the check has run, so a slow check does not hold up the others. The
      // records therefore stand in order of completion, not of configuration.
      std::lock_guard lock(mu);
      if (err) ok = false;
      services.push_back(std::move(record));
    });
  }
  for (auto& t : threads) t.join();
  Json answer = Json::object();
  answer["status"] = ok ? "OK" : "NOT OK";
  answer["services"] = std::move(services);
  // Without any checks this answers 200 with an empty list.
  ctx.JSON(ok ? 200 : 500, answer);
}

}  // namespace tavri::api
