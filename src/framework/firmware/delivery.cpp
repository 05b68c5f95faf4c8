/*
 * Serves firmware files to devices from a directory on disk and fetches missing or invalid ones
 * from upstream, streaming them to the device while saving them. Retrieve checks the names and the
 * release, then answers from disk through deliver or passes the job to download. The first job for
 * a file runs the transfer in runDownload; later ones wait on the shared Download and continue in
 * afterWait once Finish reports the outcome. A file gets its final name only after its length and
 * checksum match. Worker threads, progress writers and remembered checksums each have their own
 * mutex.
 */
#include "framework/firmware/delivery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <utility>

#include "toolkit/duration.hpp"
#include "toolkit/fault.hpp"
#include "toolkit/http/body_stream.hpp"
#include "toolkit/quote.hpp"

namespace tavri::framework::firmware {
namespace {

namespace fs = std::filesystem;
using toolkit::http::Response;

// Temporaries of downloads in flight: ".<file>.part-XXXXXX" beside the file.
constexpr std::string_view kPartMarker = ".part-";

// The six characters are the part mkstemp fills in. For ".fw.bin.part-a1B2c3" the marker is found
// at 7, and 19 - 7 - 6 leaves 6, so it matches; a name without the leading dot does not.
bool isTemporary(const std::string& name) {
  const auto at = name.rfind(kPartMarker);
  return name.size() > 1 && name[0] == '.' && at != std::string::npos &&
         name.size() - at - kPartMarker.size() == 6;
}

std::string hex(const unsigned char* bytes, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    // High four bits first, then the low four: the byte 0xA7 becomes "a7".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Compares two checksums without regard to ASCII case. It does not check that the text is hex, and
// two empty strings are equal, so a caller has to rule out an empty checksum where that matters.
bool equalFoldHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  // The context is freed once, by the destructor; a copy would free it a second time.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  // Finalizes the digest, so it is called once, after the last Update.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return hex(md, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The time left as whole seconds in Go's duration text ("1m5s").
std::string remainingText(double seconds) {
  // The cast drops the fraction: 65.9 seconds gives "1m5s".
  return FormatDuration(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// Lays out tab-separated cells in columns as wide as their widest cell plus
// one blank; text after a line's last tab is not a cell and is not padded.
std::string tabAlign(const std::string& text) {
  // Two passes: the first splits the text into cells and the second measures the columns, since a
  // width is known only after all lines are seen. "a\tbb\nccc\td" gives column 0 a width of 3, so
  // "a" gets three blanks and "ccc" one, and both second cells start at offset 4.
  std::vector<std::vector<std::string>> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::vector<std::string> cells;
    std::size_t c = 0;
    for (std::size_t tab; (tab = line.find('\t', c)) != std::string::npos; c = tab + 1)
      cells.push_back(line.substr(c, tab - c));
    // Pushed even when empty, so a blank line still has one cell and survives in the output.
    cells.push_back(line.substr(c));
    lines.push_back(std::move(cells));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::vector<std::size_t> width;
  for (const auto& cells : lines) {
    for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], cells[i].size());
    }
  }
  std::string out;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    if (l > 0) out += '\n';
    const auto& cells = lines[l];
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      if (i + 1 < cells.size()) out.append(width[i] - cells[i].size() + 1, ' ');
    }
  }
  return out;
}

}  // namespace

// A negative total means the size is unknown and shows as "?". For 5 MiB of 20 MiB after 2 seconds
// the speed is 2.50M/s, the percentage 25.00%, and the 15 MiB left give "6s".
std::string ProgressTable(std::int64_t transferred, std::int64_t total, double elapsed_seconds) {
  constexpr double kMiB = 1048576.0;
  const double done_mib = double(transferred) / kMiB;
  const double speed = elapsed_seconds > 0 ? done_mib / elapsed_seconds : 0;
  const std::string total_text = total >= 0 ? fmt::format("{:.2f}M", double(total) / kMiB) : "?";
  std::string percent = "?", remaining = "?";
  if (total > 0) percent = fmt::format("{:.2f}%", double(transferred) / double(total) * 100);
  // A separate case because dividing by a total of 0 has no useful result; the check below then
  // reports "0s" left.
  if (total == 0) percent = "100.00%";
  if (total >= 0 && transferred >= total) {
    remaining = "0s";
  } else if (total > 0 && speed > 0) {
    remaining = remainingText(double(total - transferred) / (speed * kMiB));
  }
  return tabAlign(
      fmt::format("\nTransferred\tTotal\tPercentage\tElapsed\tSpeed\n{:.2f}M\t{}\t{}\t{:.2f}s\t{:."
                  "2f}M/s\t{} Remaining",
                  done_mib, total_text, percent, elapsed_seconds, speed, remaining));
}

Writer::Writer(std::shared_ptr<toolkit::Logger> log, std::string version, std::int64_t total)
    : log_(std::move(log)),
      version_(std::move(version)),
      total_(total),
      start_(std::chrono::steady_clock::now()) {}

void Writer::print() const {
  // Checked first, so that no table is laid out when it would not be logged.
  if (!log_->Enabled(toolkit::Level::Debug)) return;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  log_->Debug("{}", ProgressTable(Transferred(), total_, elapsed));
}

// Can be called more than once: the first call sets the flag, wakes the waiters and logs the final
// count, and later calls return early. The flag changes under mu_, so a thread entering Wait
// cannot miss it.
void Writer::Done() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
  }
  cv_.notify_all();
  log_->Debug("final download report: [{}] of [{}] bytes transferred", Transferred(), total_);
}

bool Writer::IsDone() const {
  std::lock_guard lock(mu_);
  return done_;
}

void Writer::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

// Calls fn with the outcome, at once on the caller's thread if the download has ended, otherwise
// later from Finish. Testing done_ and storing fn under one lock means that a Finish running at
// the same moment cannot overlook it.
void Download::OnDone(std::function<void(bool)> fn) {
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      waiters_.push_back(std::move(fn));
      return;
    }
    kept = kept_;
  }
  fn(kept);
}

void Download::Finish(bool kept) {
  std::vector<std::function<void(bool)>> waiters;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    kept_ = kept;
    // The callbacks are taken out under the lock but run after it is released, so one of them may
    // use this Download again without blocking.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w(kept);
}

// Returns the entry that holds the key afterwards, which is the existing one if there was any. The
// caller compares it with its own pointer to learn whether it has to run the download.
std::shared_ptr<Download> Outstanding::Add(const std::string& key, std::shared_ptr<Download> d) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = map_.emplace(key, std::move(d));
  return it->second;
}

std::shared_ptr<Download> Outstanding::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}

void Outstanding::Remove(const std::string& key, const Download* d) {
  std::unique_lock lock(mu_);
  auto it = map_.find(key);
  // The pointer is compared as well as the key, so a download that ends late cannot remove a newer
  // one registered under the same name.
  if (it != map_.end() && it->second.get() == d) map_.erase(it);
}

std::size_t Outstanding::Size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

// One device's request as it goes from the cache to a download and back.
struct FileDelivery::Job {
  // path is dir plus file, the final place in the cache; remote is the device's address and serves
  // for log lines.
  std::string sku, file, dir, path, remote;
  SemVer release;
  Answer answer;
  bool retried = false;  // a waiter whose download failed tries one new one
};

FileDelivery::FileDelivery(std::shared_ptr<Liaison> liaison, DeliveryOptions options)
    : liaison_(std::move(liaison)), log_(liaison_->Log()), opt_(options) {
  // Comes before this object can start a transfer, so it cannot delete a temporary that one of its
  // own downloads is writing.
  clearTemporaries();
  reporter_ = std::jthread([this](std::stop_token stop) { reportLoop(stop); });
}

// Workers use this object, so they are joined before its members go. Setting stopping_ under the
// lock makes spawn refuse new threads, and the swap lets a worker that still calls spawn take
// threads_mu_ while it is being joined. Stops are requested from all workers first so that they
// wind down together.
FileDelivery::~FileDelivery() {
  std::vector<Worker> threads;
  {
    std::lock_guard lock(threads_mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  for (auto& w : threads) w.thread.request_stop();
  threads.clear();  // joins
  reporter_.request_stop();
  writers_cv_.notify_all();
}

void FileDelivery::clearTemporaries() {
  const std::string& root = liaison_->Conf().dir;
  if (root.empty()) return;
  std::error_code ec;
  // Looks exactly one level down, at the files inside each product directory, which is where
  // runDownload puts its temporaries. An error ends the walk of that directory without failing the
  // start.
  for (fs::directory_iterator product(root, ec), end; !ec && product != end;
       product.increment(ec)) {
    std::error_code inner;
    if (!product->is_directory(inner)) continue;
    for (fs::directory_iterator f(product->path(), inner); !inner && f != end; f.increment(inner)) {
      if (!isTemporary(f->path().filename().string())) continue;
      std::error_code rm;
      fs::remove(f->path(), rm);
      if (!rm) log_->Info("removed stale fw download temporary[{}]", f->path().string());
    }
  }
}

// Runs fn on a thread of its own that the destructor can stop and join. Once stopping_ is set, fn
// is dropped without being run.
void FileDelivery::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(threads_mu_);
  if (stopping_) return;
  // Threads of earlier transfers that ended are joined here.
  std::erase_if(threads_, [](const Worker& w) { return w.finished->load(); });
  // Set as the thread's last step, so joining a finished worker hardly waits. A worker may itself
  // get here, because Finish runs the waiters on the download's thread; its own flag is still
  // false then, so it does not try to join itself.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Worker{std::jthread([fn = std::move(fn), finished](std::stop_token stop) {
                              fn(stop);
                              finished->store(true);
                            }),
                            finished});
}

void FileDelivery::reportLoop(std::stop_token stop) {
  std::mutex mu;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // The predicate is false throughout, so the wait ends by the period running out or by a stop,
    // and a stray wakeup does not cause an early report. The local mutex guards no data; the wait
    // just needs one.
    writers_cv_.wait_for(lock, stop, opt_.report_period, [] { return false; });
    if (stop.stop_requested()) return;
    std::vector<std::shared_ptr<Writer>> live;
    {
      std::lock_guard w(writers_mu_);
      // Drops writers that are finished or gone and takes shared pointers to the rest, so printing
      // can go on without writers_mu_ and does not hold up a transfer that is registering.
      std::erase_if(writers_, [&](const std::weak_ptr<Writer>& p) {
        auto s = p.lock();
        if (!s || s->IsDone()) return true;
        live.push_back(std::move(s));
        return false;
      });
    }
    for (const auto& w : live) {
      // An exception leaving a thread's function ends the process, so a failed report is logged
      // and the loop goes on.
      try {
        w->print();
      } catch (...) {
        log_->Error("PANIC[{}] TRACE[{}]", toolkit::FaultText(std::current_exception()),
                    toolkit::StackTrace());
      }
    }
  }
}

// Answers one device's request, at once or later from another thread. The release is looked up
// before the disk copy is used, because its checksum decides whether that copy may be served.
void FileDelivery::Retrieve(const toolkit::http::Request& req, const std::string& sku,
                            const std::string& file, Answer answer) {
  auto job = std::make_shared<Job>();
  job->sku = sku;
  job->file = file;
  job->dir = (fs::path(liaison_->Conf().dir) / sku).string();
  job->path = (fs::path(job->dir) / file).string();
  job->remote = req.remote_addr;
  job->answer = std::move(answer);
  // Both become path segments on disk and upstream.
  if (!ValidName(sku) || !ValidName(file)) {
    return job->answer(Error::Wrapped(
        fmt::format("invalid fw file name {}/{}", Quote(sku), Quote(file)), ErrFileNotFound));
  }

  auto latest = liaison_->latestWithinConstraint(sku);
  std::error_code ec;
  // A file that does not exist leaves ec clear; ec is set when the check itself failed, and that
  // case is answered with an error below instead of starting a download.
  const bool present = fs::exists(job->path, ec);
  if (!latest) {
    if (present) {
      log_->Warn("file is present but couldn't retrieve sha256: {}", Quote(latest.Err().Text()));
      log_->Error("delivering on disk fw file failed: {}, attemping download from remote server...",
                  Quote("file failed sha256 checksum"));
    }
    return job->answer(Errorf("retrieving latest fw: {}", latest.Err()));
  }
  job->release = *latest;
  // Only the file of the chosen release is served or fetched.
  const std::string& named = job->release.Filename;
  // Keeps what follows the last slash: "a/b/fw.bin" gives "fw.bin". Without a slash, npos + 1
  // wraps to 0 and the whole name is kept.
  const std::string release_file = named.substr(named.rfind('/') + 1);
  if (release_file != file) {
    return job->answer(Error::Wrapped(
        fmt::format("fw file {} is not the latest release of sku {}", Quote(file), Quote(sku)),
        ErrFileNotFound));
  }

  // A disk copy that cannot be delivered is no final failure: control falls through to the
  // download, whose rename replaces the file if the new one is kept.
  if (present) {
    auto resp = deliver(*job);
    if (resp) return job->answer(std::move(*resp));
    log_->Error("delivering on disk fw file failed: {}, attemping download from remote server...",
                Quote(resp.Err().Text()));
  } else if (ec) {
    return job->answer(Errorf("checking fw file: {}", ec.message()));
  }
  download(std::move(job));
}

// Builds the response for a file on disk. Failures are returned and not answered, because Retrieve
// reacts with a download while afterWait may retry or give up.
Result<Response> FileDelivery::deliver(const Job& job) {
  struct stat st {};
  if (::stat(job.path.c_str(), &st) != 0)
    return Errorf("open {}: {}", job.path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("open {}: not a regular file", job.path);
  if (!validSha256(job.path, job.release)) return Error::New("file failed sha256 checksum");

  const auto size = static_cast<std::int64_t>(st.st_size);
  Response resp;
  resp.status = 200;
  resp.written = true;
  resp.headers.Set("Content-Length", std::to_string(size));
  resp.headers.Set("Content-Type", "application/octet-stream");
  resp.headers.Set("X-SHA256-Checksum", job.release.Sha256Base64);
  resp.file_path = job.path;
  resp.file_size = static_cast<std::uint64_t>(size);

  // The two callbacks below own the writer and the list holds it weakly. If the response is
  // dropped before it is sent, the report loop finds the pointer expired and forgets it.
  auto writer = std::make_shared<Writer>(log_, job.release.Version.String(), size);
  {
    std::lock_guard lock(writers_mu_);
    writers_.push_back(writer);
  }
  log_->Info("delivering pre-downloaded fw file to device: product[{}] file[{}]", job.sku,
             job.file);
  resp.on_progress = [writer](std::uint64_t sent) { writer->Set(sent); };
  resp.on_sent = [writer, log = log_, size, remote = job.remote](std::uint64_t sent,
                                                                 bool complete) {
    writer->Set(sent);
    if (!complete)
      log->Error("copying data: {}", Quote(fmt::format("{} of {} bytes sent", sent, size)));
    log->Info("[{}] of [{}] bytes written to device[{}]", sent, size, remote);
    writer->Done();
  };
  return resp;
}

bool FileDelivery::validSha256(const std::string& path, const SemVer& release) {
  // Without a checksum there is nothing to verify against, so the file on disk is not served.
  if (release.Sha256Hex.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Whole nanoseconds, so two writes within one second can be told apart: 5 s and 7 ns give
  // 5000000007.
  const std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::string sum;
  {
    // A file that has not changed since it was hashed keeps its checksum:
    // every device of a site fetches the same image.
    std::lock_guard lock(verified_mu_);
    auto it = verified_.find(path);
    if (it != verified_.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.size == std::uint64_t(st.st_size) && it->second.mtime_ns == mtime)
      sum = it->second.sha256_hex;
  }
  // Hashing runs without verified_mu_, so one large image does not hold up checks of others. Two
  // threads may then hash the same file, and each stores its own result.
  if (sum.empty()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log_->Error("io copy for sha256 validation: {}", Quote(std::strerror(errno)));
      return false;
    }
    Sha256 h;
    // Read in pieces of 256 KiB, so memory use does not grow with the image.
    std::vector<char> buf(256 * 1024);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        log_->Error("io copy for sha256 validation: {}", Quote(std::strerror(errno)));
        ::close(fd);
        return false;
      }
      if (n == 0) break;
      h.Update(std::string_view(buf.data(), std::size_t(n)));
    }
    ::close(fd);
    sum = h.Hex();
    std::lock_guard lock(verified_mu_);
    // Stored with the size and time taken before the read. If the file changes during hashing, its
    // next stat differs from this entry and it is hashed again.
    verified_[path] = Verified{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino),
                               std::uint64_t(st.st_size), mtime, sum};
  }
  log_->Debug("checksum[{}] on-disk checksum[{}]", release.Sha256Hex, sum);
  return equalFoldHex(release.Sha256Hex, sum);
}

// Lets one job per file fetch from upstream while the others wait for it. The job whose Download
// ends up in the map is the one that runs it.
void FileDelivery::download(std::shared_ptr<Job> job) {
  const std::string key = job->sku + "/" + job->file;
  auto mine = std::make_shared<Download>();
  auto d = outstanding_.Add(key, mine);
  if (d != mine) {
    log_->Warn("duplicated file[{}] download requested by device ip[{}], waiting for completion...",
               job->file, job->remote);
    // The device waits without a thread; its answer comes from the
    // download's end.
    d->OnDone([this, job](bool kept) {
      // Finish calls this on the downloading thread. A separate thread per waiter keeps the
      // checksum and delivery of one device from delaying the next.
      spawn([this, job, kept](std::stop_token) { afterWait(job, kept); });
    });
    return;
  }
  spawn([this, job, d](std::stop_token stop) { runDownload(job, d, stop); });
}

// Continues a waiting job after the download ended, whatever its outcome, by trying the file on
// disk first. If A fails while B and C wait, both set retried and call download again: one leads
// and the other waits on it. Should that one fail too, retried is already set and the waiter gets
// the error instead of looping.
void FileDelivery::afterWait(std::shared_ptr<Job> job, bool kept) {
  log_->Info("duplicated file[{}] download done, delivering to device ip[{}]...", job->file,
             job->remote);
  auto resp = deliver(*job);
  if (resp) return job->answer(std::move(*resp));
  if (kept || job->retried) return job->answer(resp.Err());
  // The download it waited for failed: one new one, for this device.
  job->retried = true;
  download(std::move(job));
}

// Fetches the file once and sends each piece to a temporary file, the checksum and the first
// device. Until the response has been handed over, a failure is answered as an error; after that
// the device already has its headers, so a failure is logged and the body aborted.
void FileDelivery::runDownload(std::shared_ptr<Job> job, std::shared_ptr<Download> d,
                               std::stop_token stop) {
  const std::string key = job->sku + "/" + job->file;
  bool kept = false;
  bool answered = false;
  auto answer = [&](Result<Response> r) {
    answered = true;
    job->answer(std::move(r));
  };
  // Declared ahead of the cleanup object and therefore destroyed after it, so the cleanup can
  // still use them on every return.
  int fd = -1;
  std::string temp;
  std::shared_ptr<toolkit::http::BodyStream> body;
  std::shared_ptr<Writer> writer;
  // Every way out: the waiters learn the outcome, nothing partial stays.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{[&] {
    if (!answered) job->answer(Error::New("fw download ended without an answer"));
    if (body) body->Abort();  // no-op once closed
    if (writer) writer->Done();
    // Removed before Finish runs the waiters; otherwise a waiter that retries could find this
    // ended download under the key and attach to it again.
    outstanding_.Remove(key, d.get());
    if (fd >= 0 && ::close(fd) != 0)
      log_->Error("closing file[{}]: {}", temp, Quote(std::strerror(errno)));
    // After a successful rename the temporary name no longer exists, so there is nothing to
    // unlink.
    if (!kept && !temp.empty()) ::unlink(temp.c_str());
    d->Finish(kept);
  }};

  try {
    auto request = liaison_->DownloadRequest(job->sku, job->file);
    if (!request) return answer(request.Err());
    request->stop = stop;
    std::error_code ec;
    fs::create_directories(job->dir, ec);
    if (ec) return answer(Errorf("ensuring fw folder present: {}", ec.message()));
    // Placed in the target's own directory so that the later rename stays on one file system and
    // replaces the file in a single step. The dot and marker let clearTemporaries recognise it if
    // the process dies midway.
    temp = (fs::path(job->dir) / ("." + job->file + std::string(kPartMarker) + "XXXXXX")).string();
    // Writes the chosen name back into temp and opens the file for its owner alone, which is why
    // the mode is widened below.
    fd = ::mkstemp(temp.data());
    if (fd < 0) {
      const std::string why = std::strerror(errno);
      // No file was created, so the cleanup must not unlink the template name.
      temp.clear();
      return answer(Errorf("creating file: {}", Quote(why)));
    }
    ::fchmod(fd, 0644);
    log_->Info("new fw download initiated: sku[{}] file[{}]", job->sku, job->file);

    Sha256 sum;
    // Stays -1 when upstream gives no usable length. The response then goes out without
    // Content-Length, and the comparison after the transfer cannot succeed, so that file is passed
    // on but not kept.
    std::int64_t declared = -1;
    std::optional<std::stop_callback<std::function<void()>>> cancel_on_stop;
    // Turns the upstream headers into the device's response. writer and body are set before
    // answer, because the sink writes to both as soon as pieces arrive.
    auto start = [&](const toolkit::http::Headers& upstream) {
      const std::string length = upstream.Get("Content-Length");
      if (!length.empty()) {
        try {
          declared = std::stoll(length);
        } catch (...) {
          declared = -1;
        }
      }
      Response resp;
      resp.status = 200;
      resp.written = true;
      if (declared >= 0) resp.headers.Set("Content-Length", std::to_string(declared));
      if (const std::string type = upstream.Get("Content-Type"); !type.empty())
        resp.headers.Set("Content-Type", type);
      resp.headers.Set("X-SHA256-Checksum", job->release.Sha256Base64);
      writer = std::make_shared<Writer>(log_, job->release.Version.String(), declared);
      d->writer = writer;
      {
        std::lock_guard lock(writers_mu_);
        writers_.push_back(writer);
      }
      body = std::make_shared<toolkit::http::BodyStream>(opt_.window);
      // A stop must not leave the download waiting for room toward a device.
      cancel_on_stop.emplace(stop, [b = body] { b->Cancel(); });
      resp.stream = body;
      answer(std::move(resp));
    };
    toolkit::http::HeadSink head = [&](const toolkit::http::ClientResponse& r) -> Error {
      start(r.headers);
      return {};
    };
    toolkit::http::BodySink sink = [&](std::string_view chunk) -> Error {
      // write may take fewer bytes than asked, so the loop goes on from where it stopped, and an
      // interrupted call is simply repeated.
      for (std::size_t off = 0; off < chunk.size();) {
        const ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Errorf("writing file: {}", std::strerror(errno));
        off += std::size_t(n);
      }
      sum.Update(chunk);
      // The piece is on disk and hashed by now. A refused write means that the requesting device
      // is gone, and the error reports that to the client; if Stream fails on it, kept stays false
      // and the waiters learn that no file came of it.
      if (!body->Write(chunk)) return Error::New("the device closed the connection");
      writer->Add(chunk.size());
      return {};
    };
    // head and sink refer to locals of this function, so they are valid only as long as it runs.
    auto res = liaison_->Client()->Stream(*request, head, sink);
    if (!res) {
      if (!answered) return answer(res.Err());
      log_->Error("copying data: {}", res.Err());
      return;  // the body is aborted on the way out
    }
    if (!res->Success()) return answer(Errorf("{}: {}", ErrRemoteServerErr, res->body));
    if (!answered) start(res->headers);  // an empty body: no piece came

    const auto copied = static_cast<std::int64_t>(res->received);
    log_->Info("[{}] of [{}] bytes written to file[{}] and device[{}]", copied, declared, job->path,
               job->remote);
    // The checks run from cheap to costly: with 1000 bytes declared and 900 received, the checksum
    // is not even computed. fsync comes before rename so that the final name is not given to data
    // still waiting to reach the disk.
    if (copied != declared) {
      log_->Error("incomplete download, clearing file...");
    } else if (const std::string got = sum.Hex(); !equalFoldHex(got, job->release.Sha256Hex)) {
      log_->Error("downloaded file[{}] failed sha256 checksum[{}], clearing file...", job->path,
                  got);
    } else if (::fsync(fd) != 0 || ::rename(temp.c_str(), job->path.c_str()) != 0) {
      log_->Error("keeping file[{}]: {}", job->path, Quote(std::strerror(errno)));
    } else {
      kept = true;
      // Remembers the checksum just computed, so the waiters started by Finish need not read the
      // image again. The time must be computed as in validSha256, or the entry would not match
      // there.
      struct stat st {};
      if (::stat(job->path.c_str(), &st) == 0) {
        std::lock_guard lock(verified_mu_);
        verified_[job->path] =
            Verified{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                     std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, got};
      }
    }
    // The device has what arrived, whether or not the cache keeps it.
    body->Close();
  } catch (...) {
    // The cleanup object lives outside the try block, so it still runs after this and gives an
    // unanswered device its error.
    log_->Error("PANIC[{}] TRACE[{}]", toolkit::FaultText(std::current_exception()),
                toolkit::StackTrace());
  }
}

}  // namespace tavri::framework::firmware
