#pragma once
// The repository set: one database handle and the per-entity repositories
// over it. Device and group repositories join with their subsystems.
#include <memory>

#include "business/analytics/repository.hpp"
#include "business/device/password.hpp"
#include "business/device/repository.hpp"
#include "business/space/repository.hpp"
#include "framework/console/device_list.hpp"
#include "framework/event/event_sink.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/database/service.hpp"

namespace tavri::business {

class Repository {
 public:
  // Fails with "can not get pg connection instance" without a connected service.
  // `devlist` mirrors device changes into the console's device list; `sealer`
  // seals stored SSH passwords (without one, clear passwords are refused on write).
  static Result<std::unique_ptr<Repository>> New(
      toolkit::database::Service& service, framework::EventSink* events,
      framework::console::VelmoDevList* devlist = nullptr,
      std::shared_ptr<const device::PasswordSealer> sealer = nullptr);

  // The readiness check: a ping within one second, then SELECT true.
  Error StatusCheck() { return service_.StatusCheck(); }

  toolkit::database::DB& DB() { return *db_; }
  device::Repo Device;
  space::Repository Space;
  analytics::Repo Analytics;

 private:
  Repository(toolkit::database::Service& service, std::shared_ptr<toolkit::database::DB> db,
             framework::EventSink* events, framework::console::VelmoDevList* devlist,
             std::shared_ptr<const device::PasswordSealer> sealer)
      : Device(*db, events, devlist, std::move(sealer)),
        Space(*db, events),
        Analytics(*db),
        service_(service),
        db_(std::move(db)) {}

  toolkit::database::Service& service_;
  std::shared_ptr<toolkit::database::DB> db_;
};

}  // namespace tavri::business
