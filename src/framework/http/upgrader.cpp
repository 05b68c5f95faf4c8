/*
 * Decides whether a request may become a WebSocket and names the connection that results.
 * ServeWebsocket checks the handshake, then the origin, and answers 400 or 403 when one of them
 * fails. Otherwise it leaves a callback in the response, which registers the connection once it is
 * handed over. For the "internal" scope the user comes from the request's "user" value, so the
 * middleware that sets it must have run before. ParseWSKey splits a key back into its user and
 * time.
 */
#include "framework/http/upgrader.hpp"

#include <ctime>
#include <vector>

#include "framework/http/user.hpp"
#include "toolkit/websocket/upgrade.hpp"

namespace tavri::framework {
namespace http = toolkit::http;

// The match is case-sensitive, and the port needs at least one digit but has no range check:
// "localhost:8080" leaves ":8080" and passes, while "localhost:" fails.
bool IsLocalHost(std::string_view host) {
  for (std::string_view name : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (host.substr(0, name.size()) != name) continue;
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    if (rest.size() < 2 || rest[0] != ':') return false;
    return rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
  }
  return false;
}

bool CheckOrigin(const http::Request& req) {
  const std::string host = req.headers.Get("Host");
  if (IsLocalHost(host)) return true;
  const auto origins = req.headers.Values("Origin");
  // Without the test for an empty host, a request lacking Host would match an empty Origin value.
  return !host.empty() && !origins.empty() && origins.front() == host;
}

std::string WsKey(const std::string& user_id, std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Trailing zeros are dropped, so 120000000 ns becomes ".12", and a whole second gets no fraction
  // at all.
  if (frac) {
    std::string f = fmt::format(".{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (tm.tm_gmtoff == 0) {
    out += "Z";
  } else {
    // The sign is split off first because dividing a negative offset would put a minus into both
    // fields. An offset of -12600 seconds gives "-03:30".
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return user_id + "_" + out;
}

Result<std::pair<std::string, std::chrono::system_clock::time_point>> ParseWSKey(
    const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t us; (us = key.find('_', start)) != std::string::npos; start = us + 1)
    parts.push_back(key.substr(start, us - start));
  parts.push_back(key.substr(start));
  if (parts.size() < 2) return Error::New("bad key");
  const std::string& text = parts[1];
  std::tm tm{};
  const char* p = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  auto bad = [&] {
    return Errorf("bad key: {}", Errorf("parsing time {} as RFC 3339: cannot parse", text));
  };
  if (!p) return bad();
  long long frac_ns = 0;
  if (*p == '.') {
    ++p;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      // Digits past the ninth are consumed but not stored, which keeps the value below one second.
      // For ".12" the loop below multiplies 12 by ten seven times, giving 120000000 ns.
      if (digits < 9) frac_ns = frac_ns * 10 + (*p - '0');
      ++digits;
      ++p;
    }
    if (digits == 0) return bad();
    for (int d = digits; d < 9; ++d) frac_ns *= 10;
  }
  long offset = 0;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int hh = 0, mm = 0;
    // The length test requires the offset to be the last six characters, as in "+05:30", so
    // stepping over it lands on the terminator.
    if (std::sscanf(p + 1, "%2d:%2d", &hh, &mm) != 2 || std::strlen(p) != 6) return bad();
    offset = (hh * 3600 + mm * 60) * (*p == '-' ? -1 : 1);
    p += 6;
  } else {
    return bad();
  }
  if (*p) return bad();
  // timegm reads the fields as UTC, so the offset is subtracted: 12:00 at +05:30 becomes 06:30
  // UTC.
  const std::time_t utc = timegm(&tm) - offset;
  return std::make_pair(parts[0],
                        std::chrono::system_clock::from_time_t(utc) +
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::nanoseconds(frac_ns)));
}

void Upgrader::ServeWebsocket(http::Context& ctx) {
  Error err = toolkit::websocket::CheckUpgrade(ctx.Req);
  if (!err && !CheckOrigin(ctx.Req)) {
    err = Error::New("websocket: request origin not allowed by Upgrader.CheckOrigin");
    log_->Error("failed to create connection: {}", err);
    toolkit::websocket::RefuseUpgrade(ctx.Resp, 403);
    return;
  }
  if (err) {
    log_->Error("failed to create connection: {}", err);
    toolkit::websocket::RefuseUpgrade(ctx.Resp, 400);
    return;
  }
  std::string user_id = "unknown";
  if (scope_ == "internal") {
    auto it = ctx.Req.values.find("user");
    if (it != ctx.Req.values.end()) {
      // The pointer form of any_cast yields null for another type instead of throwing, so the name
      // stays "unknown".
      if (const auto* user = std::any_cast<User>(&it->second); user && !user->unique_id.empty()) {
        user_id = user->unique_id;
      }
    }
  }
  const std::string key = WsKey(user_id, std::chrono::system_clock::now());
  // Captured apart from this object, so the callback needs the registry to be alive but not the
  // upgrader.
  toolkit::websocket::Registry& target = target_;
  ctx.Resp.upgrade = [&target, key](std::shared_ptr<toolkit::websocket::Conn> conn) {
    target.Register(key, std::move(conn));
  };
}

}  // namespace tavri::framework
