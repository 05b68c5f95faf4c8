#include "business/analytics/accountant.hpp"

#include "toolkit/database/tx.hpp"
#include "toolkit/quote.hpp"

namespace tavri::business::analytics {

namespace db = toolkit::database;

Accountant::Accountant(AccountantDeps deps) : deps_(std::move(deps)) {}

Result<DeviceAnalytics> Accountant::RefreshDevice(const device::Device& d) {
  DeviceAnalytics out;
  auto unit = [&](Repo& repo) -> Error {
    auto agg = repo.GetAggregate();
    if (!agg) return Errorf("retrieving aggregate stats: {}", agg.Err());
    auto dev = repo.GetDev(d.ID);
    if (!dev) return Errorf("retrieving device stats: {}", dev.Err());
    // Read under the locks: a refresh that waited folds from where the one
    // before it stopped.
    UpdateStats(*dev, *agg, d, deps_.clock->Now());
    if (Error err = repo.UpdateDev(*dev)) return Errorf("updating device stats: {}", err);
    if (Error err = repo.UpdateAggregate(*agg)) return Errorf("updating aggregate stats: {}", err);
    out = std::move(*dev);
    return {};
  };
  Error err;
  auto begun = deps_.db->Begin();
  if (!begun) {
    err = begun.Err();
  } else {
    db::Tx tx(*begun, deps_.log);
    Repo repo = deps_.analytics->UnderTx(tx);
    err = tx.Execute([&] { return unit(repo); });
  }
  if (err) {
    deps_.log->Error("syncing analytics: {}", Quote(err.Text()));
    return err;
  }
  return out;
}

Result<Aggregate> Accountant::RefreshAggregate(const std::vector<device::Device>& devices) {
  Aggregate out;
  auto unit = [&](Repo& repo) -> Error {
    auto agg = repo.GetAggregate();
    if (!agg)
      return Error::Wrapped("retrieving aggregate device analytics: " + Quote(agg.Err().Text()),
                            agg.Err());
    const Time now = deps_.clock->Now();
    for (const auto& d : devices) {
      auto dev = repo.GetDev(d.ID);
      if (!dev) {
        const Error read = Error::Wrapped(
            "retrieving device[" + d.ID + "] analytics: " + Quote(dev.Err().Text()), dev.Err());
        // Only a device without a row is left out; anything else would
        // leave the totals half folded.
        if (!Is(dev.Err(), ErrNotFound)) return read;
        deps_.log->Error("{}", read.Text());
        continue;
      }
      UpdateStats(*dev, *agg, d, now);
      if (Error err = repo.UpdateDev(*dev)) return Errorf("updating device stats: {}", err);
    }
    if (Error err = repo.UpdateAggregate(*agg)) return Errorf("updating aggregate stats: {}", err);
    out = std::move(*agg);
    return {};
  };
  Error err;
  auto begun = deps_.db->Begin();
  if (!begun) {
    err = begun.Err();
  } else {
    db::Tx tx(*begun, deps_.log);
    Repo repo = deps_.analytics->UnderTx(tx);
    err = tx.Execute([&] { return unit(repo); });
  }
  if (err) return Error::Wrapped("refreshing aggregate: " + Quote(err.Text()), err);
  return out;
}

}  // namespace tavri::business::analytics
