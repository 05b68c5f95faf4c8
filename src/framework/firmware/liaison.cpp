/*
 * Finds the release a device platform should run and builds the requests to the metadata and
 * download servers. A lookup tries the cache, then a metadata query, then takes the first entry
 * that meets the SKU's constraint; Compare feeds that one release into both of its checks. The
 * token and channel have their own mutex and a generation counter, which tells a finished query
 * whether its answer still fits them.
 */
#include "framework/firmware/liaison.hpp"

#include <utility>

#include "toolkit/quote.hpp"

namespace tavri::framework::firmware {

Liaison::Liaison(std::shared_ptr<toolkit::Logger> log,
                 std::shared_ptr<toolkit::http::HttpClient> client, FWConf conf, std::string token,
                 std::string channel, LiaisonOptions options)
    : log_(std::move(log)),
      client_(std::move(client)),
      conf_(std::move(conf)),
      opt_(std::move(options)) {
  access_.token = std::move(token);
  access_.channel = std::move(channel);
}

// An unchanged pair returns early and keeps the cache. Otherwise the generation rises before the
// cache is cleared: a query that still saw the old generation has its release cleared, a later one
// stores nothing. access_mu_ is released before ClearCache because latestWithinConstraint takes
// access_mu_ inside cache_mu_, and nesting them the other way here could deadlock.
void Liaison::SetAccess(std::string token, std::string channel) {
  {
    std::lock_guard lock(access_mu_);
    if (token == access_.token && channel == access_.channel) return;
    access_.token = std::move(token);
    access_.channel = std::move(channel);
    ++access_.generation;
  }
  // A release chosen for another channel or account is not this one's.
  ClearCache();
}

Liaison::Access Liaison::access() const {
  std::lock_guard lock(access_mu_);
  return access_;
}

void Liaison::ClearCache() {
  std::unique_lock lock(cache_mu_);
  cache_.clear();
}

// An entry exactly cache_ttl old counts as expired. It stays in the map until a new release
// overwrites it or ClearCache runs, since a shared lock allows no erasing.
std::optional<SemVer> Liaison::cached(const std::string& sku) const {
  std::shared_lock lock(cache_mu_);
  auto it = cache_.find(sku);
  if (it == cache_.end()) return std::nullopt;
  if (opt_.clock->Now() - it->second.QueriedAt >= opt_.cache_ttl) return std::nullopt;
  return it->second;
}

// Matches exactly: DecodeFWConf stores the keys in lower case, so `sku` has to be lower case too.
// An unknown one gives an empty Product, which callers detect by its empty fields.
Product Liaison::SKU(const std::string& sku) const {
  auto it = conf_.sku.find(sku);
  return it == conf_.sku.end() ? Product{} : it->second;
}

Result<std::vector<ReleaseEntry>> Liaison::query(const std::string& sku, int limit) {
  const Product p = SKU(sku);
  if (p.platform.empty()) return Errorf("sku[{}]: {}", sku, ErrPlatformNotFound);
  if (conf_.metadata_host.host.empty()) return Error::New("firmware.metadataHost is not set");

  const Access a = access();
  toolkit::http::QueryPairs params = {
      {"filter", "eq~~product~~" + p.product},
      {"filter", "eq~~platform~~" + p.platform},
      {"limit", std::to_string(limit)},
      {"sort", "-created"},
  };
  toolkit::http::ClientRequest req;
  // Without a token the query carries neither channel filter nor Authorization header, so its
  // answer is not bound to the configured channel.
  if (!a.token.empty()) {
    params.emplace_back("filter", "eq~~channel~~" + a.channel);
    req.headers.Set("Authorization", "Bearer token:" + a.token);
  }
  req.url = toolkit::http::URL("https", conf_.metadata_host.host, conf_.metadata_host.port,
                               "/api/firmware", params);
  req.timeout = std::chrono::milliseconds(0);  // the stall limit below bounds a silent server
  req.connect_timeout = opt_.connect_timeout;
  req.stall_timeout = opt_.header_timeout;
  req.ca_file = opt_.ca_file;

  const std::string shown = toolkit::http::LoggableURL(req.url);
  log_->Info("querying remote fw server: {}", shown);
  log_->Trace("req: {} {} (authorization {})", req.method, shown,
              a.token.empty() ? "none" : "REDACTED");

  auto resp = client_->Do(req);
  if (!resp) return resp.Err();
  if (!resp->Success()) return Errorf("{}: {}", ErrRemoteServerErr, resp->body);
  auto entries = DecodeMetadata(resp->body);
  if (!entries) return Errorf("failed to decode body: {}", entries.Err());
  if (entries->empty()) return Error::New("server returned empty response");
  return entries;
}

Result<SemVer> Liaison::latestWithinConstraint(const std::string& sku) {
  if (auto hit = cached(sku)) return *hit;

  const Product p = SKU(sku);
  if (p.constraint.empty()) return Errorf("sku[{}]: {}", sku, ErrConstraintNotFound);
  auto constraint = toolkit::semver::Constraints::Parse(p.constraint);
  if (!constraint) return constraint.Err();

  // Taken before the query, so that a change of access at any point from here on shows as a
  // differing generation.
  const Access asked = access();
  auto entries = query(sku, opt_.query_limit);
  if (!entries) return entries.Err();

  // Entries come newest created first and the first match wins, even if an older entry has a
  // higher version: with 4.1.2 created after 4.2.0 and both allowed, 4.1.2 is chosen.
  for (const auto& entry : *entries) {
    auto version = toolkit::semver::Version::Parse(entry.version);
    if (!version) {
      log_->Warn("decoding fw semver[{}]: {}", entry.version, Quote(version.Err().Text()));
      continue;
    }
    // A release whose checksum cannot be checked is never offered.
    if (auto sha = DecodeSha256Hex(entry.sha256_checksum); !sha) {
      log_->Warn("decoding fw semver[{}]: {}", entry.version, Quote(sha.Err().Text()));
      continue;
    }
    if (!constraint->Check(*version)) continue;

    auto release = createSemver(entry, opt_.clock->Now());
    if (!release) return release.Err();
    // Only what the console's account and channel chose is kept; a change
    // of either while this query ran makes the answer stale.
    if (!asked.token.empty()) {
      std::unique_lock lock(cache_mu_);
      if (access().generation == asked.generation) cache_[sku] = *release;
    }
    return release;
  }
  return Error::New("no valid semver matching constraint defined in config");
}

bool Liaison::updateAvailable(const std::string& device_version, const SemVer& latest) {
  auto v = toolkit::semver::Version::Parse(device_version);
  return v && latest.Version > *v;
}

Result<bool> Liaison::needsUpgrade(const std::string& device_version, const std::string& sku) {
  return needsUpgrade(device_version, sku, nullptr);
}

// True needs both a constraint the device fails and a newer allowed release. With 4.x allowed and
// 4.5.0 the latest, a device on 3.9.0 gives true and one on 5.0.0 false, since it would have to go
// down.
Result<bool> Liaison::needsUpgrade(const std::string& device_version, const std::string& sku,
                                   const SemVer* resolved) {
  auto v = toolkit::semver::Version::Parse(device_version);
  if (!v) return v.Err();
  const Product p = SKU(sku);
  if (p.constraint.empty()) return Errorf("sku[{}]: {}", sku, ErrConstraintNotFound);
  auto constraint = toolkit::semver::Constraints::Parse(p.constraint);
  if (!constraint) return constraint.Err();

  // A device that meets its constraint ends here, without a metadata query.
  const auto reasons = constraint->Validate(*v);
  if (reasons.empty()) return false;
  // Compare hands in the release it resolved: without a token nothing is
  // cached, and a second query could even answer differently.
  Result<SemVer> latest = resolved ? Result<SemVer>(*resolved) : latestWithinConstraint(sku);
  if (!latest) return latest.Err();
  if (*v < latest->Version) {
    log_->Warn("current dev fw[{}] doesn't satisfy constraint[{}], reasons: {}", device_version,
               p.constraint, toolkit::semver::QuoteReasons(reasons));
    return true;
  }
  return false;
}

// A device version that does not parse only makes updateAvailable false, but needsUpgrade then
// fails, so the whole comparison is an error.
Result<Comparison> Liaison::Compare(const std::string& device_version, const std::string& sku) {
  auto latest = latestWithinConstraint(sku);
  if (!latest) return Errorf("comparing fw versions: {}", latest.Err());
  Comparison c;
  c.update_available = updateAvailable(device_version, *latest);
  auto needs = needsUpgrade(device_version, sku, &*latest);
  if (!needs) return Error::New("checking fulfillment of min ver");
  c.needs_upgrade = *needs;
  c.latest = std::move(*latest);
  return c;
}

// `file` is appended as given and may contain a folder: product "p1" and file "ab/fw.bin" give
// "/data/p1/ab/fw.bin". No Authorization header is set, so the token stays out of download
// requests.
Result<toolkit::http::ClientRequest> Liaison::DownloadRequest(const std::string& sku,
                                                              const std::string& file) const {
  const Product p = SKU(sku);
  if (p.product.empty()) return ErrPlatformNotFound;
  if (conf_.download_host.host.empty()) return Error::New("firmware.downloadHost is not set");
  toolkit::http::ClientRequest req;
  req.url = toolkit::http::URL("https", conf_.download_host.host, conf_.download_host.port,
                               "/data/" + p.product + "/" + file);
  req.timeout = std::chrono::milliseconds(0);  // an image takes as long as it takes
  req.connect_timeout = opt_.connect_timeout;
  req.stall_timeout = opt_.download_stall_timeout;
  req.ca_file = opt_.ca_file;
  return req;
}

}  // namespace tavri::framework::firmware
