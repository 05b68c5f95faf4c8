#pragma once
// Album art: the cover of a reported track is fetched once into the
// album-art folder (one file per album, named by its track id, no
// extension), which the internal server serves under "/api/v1/albumart/".
//
// A cover is either a full URL named by the device (a streaming service) or
// a path on the device's own web server. Both are outside input that makes
// this service open connections, so both are fenced: a URL may only reach
// public addresses (never loopback, link-local, private or the console's
// own), every address actually dialled is checked (redirects included), and
// the answer must be an image; a device path is fetched from that device's
// address only. Both are capped in size and time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "business/audio/client.hpp"
#include "business/device/report_receiver.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/cron/cron.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::audio {

// The file name of an album's cover: the name-based (MD5) UUID in the URL
// namespace of the artist text followed directly by the album text.
std::string TrackID(std::string_view artist, std::string_view album);

// Why a cover URL may not connect to `ip` (a numeric IPv4 or IPv6 address):
// unspecified, loopback, link-local, private, or one of `own` (the console's
// addresses). No error for any other address.
Error CheckCoverAddress(const std::string& ip, const std::vector<std::string>& own);

struct DownloaderOptions {
  std::string folder;  // the album-art folder (albumart.folder)
  // Caps of one cover transfer, whole exchange and body.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  std::uint64_t max_bytes = 5 * 1024 * 1024;
  int max_redirects = 5;  // cover URLs only; device paths never follow one
  std::string ca_file;    // extra trust roots for https covers (tls.caFile); empty: system store
  // The console's own addresses; empty function: those of its interfaces.
  std::function<Result<std::vector<std::string>>()> own_addresses;
  // Decides the addresses a cover URL may reach; empty function: the public
  // ones (CheckCoverAddress). Tests without a network namespace of their own
  // pass one that also lets loopback through.
  std::function<Error(const std::string& ip)> url_filter;
  // Covers waiting to be fetched; a report beyond it is dropped (and logged).
  std::size_t queue_limit = 64;
  const toolkit::Clock* clock = &toolkit::Clock::System();
};

class Downloader final : public device::AlbumArt {
 public:
  Downloader(std::shared_ptr<const Client> client, std::shared_ptr<toolkit::Logger> log,
             DownloaderOptions options);
  ~Downloader() override;  // Stop()
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Queues the cover for Fetch on the downloader's own thread and returns at
  // once, so that a slow picture never holds up the device's next report. A
  // track id already queued or being fetched is not queued again.
  void Retrieve(const std::string& cover_path, const std::string& track_id, const std::string& ip,
                const std::string& port) override;

  // Fetches one cover now, unless its file is already there (its times are
  // then refreshed). Failures are logged, never returned.
  void Fetch(const std::string& cover_path, const std::string& track_id, const std::string& ip,
             const std::string& port);

  // Returns when no cover is queued or being fetched.
  void Wait();
  // Drops the queued covers, cancels the one in progress and joins the thread.
  void Stop();

  // The cleanup job: removes every file of the folder tree not modified for
  // more than `hours`.
  toolkit::cron::Job Cleanup(int hours) const;

 private:
  struct Item {
    std::string cover_path, track_id, ip, port;
  };
  void run(std::stop_token stop);
  Error fetchURL(const std::string& url, const std::string& file, std::stop_token stop) const;
  Error fetchDevice(const std::string& url, const std::string& ip, const std::string& file,
                    std::stop_token stop) const;
  void cleanup(int hours) const;

  std::shared_ptr<const Client> client_;
  std::shared_ptr<toolkit::Logger> log_;
  DownloaderOptions opt_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  std::set<std::string> pending_;  // track ids queued or being fetched
  bool busy_ = false;
  bool stopped_ = false;
  std::jthread worker_;
};

}  // namespace tavri::business::audio
