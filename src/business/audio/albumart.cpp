/*
 * Fetches album covers on one background thread and stores each as a file named after its track
 * id. Retrieve puts reports into a bounded queue, run takes them out one by one, and Fetch either
 * refreshes the times of a file already there or downloads it by one of two routes: a full URL,
 * whose dialled addresses must pass a filter, or a path on the reporting device, whose dialled
 * address must equal the device's. Queue, pending ids and flags are shared under mu_, which is not
 * held during a transfer. The cleanup job deletes by modification time, hence the refresh.
 */
#include "business/audio/albumart.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "business/device/device.hpp"
#include "framework/console/hosts.hpp"
#include "toolkit/mime/sniff.hpp"
#include "toolkit/quote.hpp"

namespace tavri::business::audio {
namespace fs = std::filesystem;
namespace http = toolkit::http;

namespace {

// An address as 16 bytes, IPv4 (and IPv4-mapped IPv6) in the mapped form, so
// that "::ffff:127.0.0.1" is judged as 127.0.0.1.
std::optional<std::array<unsigned char, 16>> parseAddress(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  std::string bare = text;
  // inet_pton does not take the brackets an IPv6 host wears in a URL, so "[::1]" is tried as
  // "::1".
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
    bare = bare.substr(1, bare.size() - 2);
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isMappedV4(const std::array<unsigned char, 16>& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

// The class of address a cover URL may not reach, or nullptr.
const char* refusedClass(const std::array<unsigned char, 16>& a) {
  if (isMappedV4(a)) {
    const unsigned char* v = a.data() + 12;
    if (v[0] == 0) return "unspecified";  // 0.0.0.0/8: "this host"
    if (v[0] == 127) return "loopback";
    if (v[0] == 169 && v[1] == 254) return "link-local";
    // The mask keeps the upper four bits of the second byte, which covers 172.16 to 172.31: 20 &
    // 0xf0 is 16 and matches, 32 & 0xf0 is 32 and does not.
    if (v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) || (v[0] == 192 && v[1] == 168))
      return "private";
    return nullptr;
  }
  const bool zero_head =
      std::all_of(a.begin(), a.begin() + 15, [](unsigned char b) { return b == 0; });
  if (zero_head && a[15] == 0) return "unspecified";
  if (zero_head && a[15] == 1) return "loopback";
  // fe80::/10 fixes only the top two bits of the second byte, so fe80 to febf match (0xbf & 0xc0
  // is 0x80) and fec0 does not.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return "link-local";
  // fc00::/7 leaves the lowest bit of the first byte open, so both fc and fd match.
  if ((a[0] & 0xfe) == 0xfc) return "private";
  return nullptr;
}

// "scheme://authority..." with a non-empty host: a streaming service's cover.
// Anything else is a path on the device.
bool isAbsoluteURL(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return false;
  for (std::size_t i = 0; i < sep; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  // For "[]" the bracket closes at index 1, an empty host. A missing ']' gives npos, which is also
  // greater than 1, so it needs the second test.
  if (authority.starts_with('['))
    return authority.find(']') > 1 && authority.find(']') != std::string_view::npos;
  return !authority.substr(0, authority.find(':')).empty();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type of a Content-Type value, lower-case, without parameters.
std::string mediaType(std::string_view value) {
  // Without a ';' find gives npos and the whole value is kept. "Image/PNG; q=1" ends up as
  // "image/png".
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return lower(value);
}

// A cover URL must answer a picture, by its declared type and by its bytes:
// the static route serves what the bytes sniff as, and a page sniffed as HTML
// must never be served from the console's own origin.
Error checkImage(const http::ClientResponse& resp, std::string_view head) {
  const std::string declared = mediaType(resp.headers.Get("Content-Type"));
  if (!declared.starts_with("image/"))
    return Errorf("answer type {} is not an image", Quote(declared));
  // Both tests must pass: an answer declared as image/png whose first bytes sniff as text/html
  // gets through the one above and fails here.
  const std::string sniffed = mediaType(toolkit::mime::DetectContentType(head));
  if (!sniffed.starts_with("image/"))
    return Errorf("answer bytes are {}, not an image", Quote(sniffed));
  return {};
}

// A device's own cover is judged by its bytes only (devices are careless with
// Content-Type), but a page must not reach the console's origin this way either.
Error checkImageBytes(const http::ClientResponse&, std::string_view head) {
  const std::string sniffed = mediaType(toolkit::mime::DetectContentType(head));
  if (!sniffed.starts_with("image/"))
    return Errorf("answer bytes are {}, not an image", Quote(sniffed));
  return {};
}

std::vector<std::string> interfaceAddresses(const std::vector<framework::console::Host>& hosts) {
  std::vector<std::string> out;
  out.reserve(hosts.size());
  for (const auto& h : hosts) out.push_back(h.ip);
  return out;
}

}  // namespace

std::string TrackID(std::string_view artist, std::string_view album) {
  return device::AlbumArtTrackID(artist, album);
}

Error CheckCoverAddress(const std::string& ip, const std::vector<std::string>& own) {
  const auto addr = parseAddress(ip);
  if (!addr) return Errorf("address {} is not numeric", Quote(ip));
  if (const char* cls = refusedClass(*addr)) return Errorf("address {} is {}", ip, cls);
  for (const auto& o : own) {
    // An entry of own that does not parse gives an empty optional, which never equals addr, so it
    // is skipped. Comparing parsed bytes rather than text makes different spellings of one address
    // match.
    if (parseAddress(o) == addr) return Errorf("address {} is the console's own", ip);
  }
  return {};
}

Downloader::Downloader(std::shared_ptr<const Client> client, std::shared_ptr<toolkit::Logger> log,
                       DownloaderOptions options)
    : client_(std::move(client)), log_(std::move(log)), opt_(std::move(options)) {
  if (!opt_.clock) opt_.clock = &toolkit::Clock::System();
  if (!opt_.own_addresses) {
    // Runs anew for each cover URL fetched, so interfaces that change while the service is up are
    // taken into account.
    opt_.own_addresses = []() -> Result<std::vector<std::string>> {
      auto hosts = framework::console::GetHosts();
      if (!hosts) return hosts.Err();
      return interfaceAddresses(*hosts);
    };
  }
  // Started last, because the thread uses this object and must find opt_ with its defaults filled
  // in.
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Downloader::~Downloader() {
  Stop();
}

void Downloader::Retrieve(const std::string& cover_path, const std::string& track_id,
                          const std::string& ip, const std::string& port) {
  std::lock_guard lock(mu_);
  // Covers reported after Stop are dropped without a log line, and Stop relies on that to keep the
  // queue empty.
  if (stopped_ || pending_.count(track_id)) return;
  // Tested before the id enters pending_, so a dropped cover can be queued by a later report. The
  // limit counts waiting covers only; the one being fetched has already left the queue.
  if (queue_.size() >= opt_.queue_limit) {
    log_->Warn("album art queue full, dropping cover of track {}", track_id);
    return;
  }
  pending_.insert(track_id);
  queue_.push_back(Item{cover_path, track_id, ip, port});
  cv_.notify_all();
}

void Downloader::run(std::stop_token stop) {
  while (true) {
    Item item;
    {
      std::unique_lock lock(mu_);
      // The wait gives false only when a stop is requested and the queue is empty. A stop with
      // covers still queued would fetch them first, which is why Stop clears the queue before
      // requesting it.
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop; otherwise Wait could see an empty queue and no work
      // while this cover is still to be fetched.
      busy_ = true;
    }
    Fetch(item.cover_path, item.track_id, item.ip, item.port);
    {
      std::lock_guard lock(mu_);
      // The id stays pending until the fetch has ended, so repeated reports of a track during a
      // slow transfer add nothing. A later report is queued again and normally finds the file
      // present.
      pending_.erase(item.track_id);
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }
}

void Downloader::Wait() {
  std::unique_lock lock(mu_);
  // stopped_ ends the wait by itself, so a waiter is released once Stop has set it, even if the
  // transfer in progress has not yet been joined.
  idle_.wait(lock, [&] { return stopped_ || (queue_.empty() && !busy_); });
}

// The lock is released before the join, since run takes mu_ again after Fetch and would otherwise
// deadlock with this thread. A repeated call, such as the destructor's after an explicit Stop,
// finds the thread no longer joinable and skips the join.
void Downloader::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    pending_.clear();
    idle_.notify_all();
  }
  if (worker_.joinable()) {
    worker_.request_stop();  // also cancels the transfer in progress
    worker_.join();
  }
}

void Downloader::Fetch(const std::string& cover_path, const std::string& track_id,
                       const std::string& ip, const std::string& port) {
  // Only the last path component is used, so the file lies directly in the folder: "a/b" gives
  // "b", while "a/" gives an empty name and is refused below.
  const std::string name = fs::path(track_id).filename().string();
  if (opt_.folder.empty() || name.empty() || name == "." || name == "..") {
    log_->Error("retrieving album art: no file for track {} in folder {}", Quote(track_id),
                Quote(opt_.folder));
    return;
  }
  const std::string file = fmt::format("{}/{}", opt_.folder, name);
  // The worker's token is used even when Fetch is called directly from another thread, so Stop
  // cancels that transfer too.
  const std::stop_token stop = worker_.get_stop_token();

  std::error_code ec;
  if (fs::exists(file, ec)) {
    log_->Debug("album art already present, skipping download");
    // A picture still in demand must outlive the cleanup's age limit.
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(opt_.clock->Now().time_since_epoch());
    timespec times[2];
    // utimensat wants whole seconds and the rest apart: 1500000000 ns becomes 1 s and 500000000
    // ns. Entry 0 is the access time, entry 1 the modification time that cleanup compares.
    times[0].tv_sec = static_cast<time_t>(now.count() / 1000000000);
    times[0].tv_nsec = static_cast<long>(now.count() % 1000000000);
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
      log_->Error("updating album art file access time: {}", Quote(std::strerror(errno)));
    }
    return;
  }

  if (isAbsoluteURL(cover_path)) {
    log_->Debug("retrieving spotify album art from {}", http::LoggableURL(cover_path));
    if (Error err = fetchURL(cover_path, file, stop)) {
      log_->Error("retrieving spotify album art: {}", Quote(err.Text()));
    }
    return;
  }
  const std::string url = Client::URL("http", ip, port, cover_path);
  log_->Debug("retrieving airplay album art from {}", http::LoggableURL(url));
  if (Error err = fetchDevice(url, ip, file, stop)) {
    log_->Error("retrieving airplay album art: {}", Quote(err.Text()));
  }
}

Error Downloader::fetchURL(const std::string& url, const std::string& file,
                           std::stop_token stop) const {
  const std::string scheme = lower(std::string_view(url).substr(0, url.find("://")));
  if (scheme != "http" && scheme != "https")
    return Errorf("cover URL scheme {} is not http or https", Quote(scheme));

  std::function<Error(const std::string&)> filter = opt_.url_filter;
  if (!filter) {
    auto own = opt_.own_addresses();
    // If the own addresses cannot be listed the fetch fails, rather than going ahead without that
    // check.
    if (!own) return Errorf("listing the console's addresses: {}", own.Err());
    filter = [own = *own](const std::string& ip) { return CheckCoverAddress(ip, own); };
  }
  auto req = client_->Request(url, "GET");
  if (!req) return req.Err();
  req->timeout = opt_.timeout;
  req->connect_timeout = opt_.timeout;
  req->max_redirects = opt_.max_redirects;
  req->ca_file = opt_.ca_file;
  req->connect_filter = std::move(filter);
  req->stop = stop;
  ExchangeOptions ex;
  ex.download = file;
  ex.max_body = opt_.max_bytes;
  ex.accept = checkImage;
  return client_->Do(*req, 200, ex);
}

Error Downloader::fetchDevice(const std::string& url, const std::string& ip,
                              const std::string& file, std::stop_token stop) const {
  // The device must be given as a numeric address, because the filter below compares address bytes
  // and resolves no names.
  const auto device = parseAddress(ip);
  if (!device) return Errorf("device address {} is not numeric", Quote(ip));
  auto req = client_->Request(url, "GET");
  if (!req) return req.Err();
  req->timeout = opt_.timeout;
  req->connect_timeout = opt_.timeout;
  req->max_redirects = 0;
  req->stop = stop;
  req->connect_filter = [device = *device, ip](const std::string& dialled) -> Error {
    if (parseAddress(dialled) == device) return {};
    return Errorf("address {} is not the device's ({})", dialled, ip);
  };
  ExchangeOptions ex;
  ex.download = file;
  ex.max_body = opt_.max_bytes;
  ex.accept = checkImageBytes;
  return client_->Do(*req, 200, ex);
}

toolkit::cron::Job Downloader::Cleanup(int hours) const {
  // The job keeps a plain pointer to this downloader, which must therefore outlive the schedule
  // that runs it.
  return [this, hours] { cleanup(hours); };
}

void Downloader::cleanup(int hours) const {
  log_->Info("running cron: cleaning up album art older than {} hours", hours);
  const auto cutoff = opt_.clock->Now() - std::chrono::hours(hours);
  Error walk_err;
  std::error_code ec;
  fs::recursive_directory_iterator it(opt_.folder, ec), end;
  if (ec) walk_err = Errorf("walkdir func: {}", ec.message());
  for (; !walk_err && it != end; it.increment(ec)) {
    if (ec) {
      walk_err = Errorf("walkdir func: {}", ec.message());
      break;
    }
    const std::string path = it->path().string();
    struct stat st {};
    // lstat does not follow links, so a symbolic link is judged by its own age, and one pointing
    // to a directory is handled as a file.
    if (::lstat(path.c_str(), &st) != 0) {
      walk_err = Errorf("reading directory entry info: {}", std::strerror(errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file exactly at the cutoff stays. With 24 hours, a file last touched 25 hours ago goes and
    // one touched 23 hours ago is kept.
    if (mtime >= cutoff) continue;
    log_->Debug("removing file[{}]", path);
    // Kept apart from ec, so a file that cannot be removed is logged and the walk goes on to the
    // next.
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) log_->Error("removing album art file {}: {}", Quote(path), Quote(rm.message()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // test of ec; that error is picked up here.
  if (ec && !walk_err) walk_err = Errorf("walkdir func: {}", ec.message());
  if (walk_err) log_->Error("walking album art dir: {}", Quote(walk_err.Text()));
}

}  // namespace tavri::business::audio
