#pragma once
// The link to the maker's firmware servers: which release is the latest one
// allowed for a device platform (asked of the metadata server, cached a day),
// and how a device's running version compares with it. The file delivery
// builds on the same client, settings and release resolution.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/firmware/release.hpp"
#include "toolkit/clock.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/client.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::framework::firmware {

struct LiaisonOptions {
  // The metadata query's time-outs; a connect time-out covers the TLS
  // handshake too, and a response that stalls this long fails.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5) + std::chrono::seconds(10)};
  std::chrono::seconds header_timeout{10};
  // A download that receives no byte for this long fails.
  std::chrono::seconds download_stall_timeout{60};
  std::chrono::hours cache_ttl{24};
  int query_limit = 20;
  std::string ca_file;  // extra trust roots (`tls.caFile`); empty: the system store
  const toolkit::Clock* clock = &toolkit::Clock::System();
};

// What Compare tells of one device.
struct Comparison {
  bool update_available = false;  // a newer allowed release exists
  bool needs_upgrade = false;     // the device is below the configured minimum
  SemVer latest;
};

class Liaison {
 public:
  Liaison(std::shared_ptr<toolkit::Logger> log, std::shared_ptr<toolkit::http::HttpClient> client,
          FWConf conf, std::string token, std::string channel, LiaisonOptions options = {});

  // A new token or channel: the next query uses them, and releases resolved
  // under the old pair are forgotten.
  void SetAccess(std::string token, std::string channel);

  // The metadata server's entries for an SKU, newest created first.
  Result<std::vector<ReleaseEntry>> query(const std::string& sku, int limit);
  // The most recently created release, among the newest `query_limit`, that
  // satisfies the SKU's constraint; cached per SKU.
  Result<SemVer> latestWithinConstraint(const std::string& sku);
  Result<Comparison> Compare(const std::string& device_version, const std::string& sku);

  // Whether the device runs an older version than `latest`; false when its
  // version does not parse.
  static bool updateAvailable(const std::string& device_version, const SemVer& latest);
  // Whether the device is below the SKU's constraint and older than the
  // latest allowed release.
  Result<bool> needsUpgrade(const std::string& device_version, const std::string& sku);

  // For the file delivery: the SKU entry (empty when unknown), and the
  // download request of one file with the client's time-outs and trust.
  Product SKU(const std::string& sku) const;
  Result<toolkit::http::ClientRequest> DownloadRequest(const std::string& sku,
                                                       const std::string& file) const;

  const FWConf& Conf() const { return conf_; }
  const std::shared_ptr<toolkit::http::HttpClient>& Client() const { return client_; }
  const std::shared_ptr<toolkit::Logger>& Log() const { return log_; }
  const LiaisonOptions& Options() const { return opt_; }

  // Drops every cached release.
  void ClearCache();

 private:
  struct Access {
    std::string token, channel;
    std::uint64_t generation = 0;
  };
  Access access() const;
  // needsUpgrade with the latest release already resolved (null: resolve it).
  Result<bool> needsUpgrade(const std::string& device_version, const std::string& sku,
                            const SemVer* latest);
  std::optional<SemVer> cached(const std::string& sku) const;

  std::shared_ptr<toolkit::Logger> log_;
  std::shared_ptr<toolkit::http::HttpClient> client_;
  FWConf conf_;
  LiaisonOptions opt_;

  mutable std::mutex access_mu_;
  Access access_;

  mutable std::shared_mutex cache_mu_;
  std::map<std::string, SemVer> cache_;
};

}  // namespace tavri::framework::firmware
