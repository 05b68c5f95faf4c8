/*
 * Builds the business cores from the application, the repository and the other dependencies, and
 * returns them in one Cores object. Construction follows use: the firmware checker comes before
 * the device core that points to it, and the state machines before the group core. These links are
 * raw pointers to objects owned by Cores through smart pointers, so they stay valid when Cores is
 * moved.
 */
#include "cmd/instantiate.hpp"

#include "business/devicestate/manager.hpp"
#include "business/repository.hpp"
#include "framework/app/application.hpp"
#include "framework/event/server.hpp"
#include "toolkit/cron/mgr.hpp"
#include "toolkit/net/timers.hpp"

namespace tavri::cmd {

Cores Instantiate(const InstantiateDeps& deps) {
  // app, repo, states and stats are dereferenced in this function, so those four must not be null.
  framework::Application& app = *deps.app;
  business::Repository& repo = *deps.repo;
  Cores cores;
  cores.FW = business::device::NewFWChecker(
      {.log = app.Logger("firmware"),
       .check_cron = app.Config("firmware").value_or(toolkit::Config()).GetString("checkCron"),
       .releases = (cores.releases = std::make_unique<business::device::ManagerReleases>(app.FirmwareManager())).get(),
       .devices = &repo.Device,
       .devlist = deps.devlist,
       .publisher = deps.publisher,
       .events = deps.events,
       .scheduler = deps.scheduler});
  const std::string app_id = app.Settings().GetString("applicationId");

  business::device::CoreDeps cd;
  cd.log = app.Logger("device");
  cd.devices = &repo.Device;
  cd.db = &repo.DB();
  cd.analytics = &repo.Analytics;
  cd.states = deps.states;
  cd.firmware = cores.FW.get();
  // These callbacks ask the application on each call, so later changes are seen. They hold a
  // reference to app, which must outlive the device core.
  cd.console_name = [&app] { return app.SystemManager().ConsoleName(); };
  cd.timezone = [&app] { return app.SystemManager().Timezone(); };
  cd.eth0_address = [&app]() -> std::string {
    const auto network = app.NetworkManager().Network();
    if (!network) return "";
    const auto it = network->interfaces.find("eth0");
    // The first address of eth0 is used. No network data, no such interface or an empty address
    // list all give an empty string.
    if (it == network->interfaces.end() || it->second.empty()) return "";
    return it->second.front().address;
  };
  cd.runtime = &app.Runtime();
  cd.timers = toolkit::net::Timers(app.Runtime());
  business::device::CoreOptions co;
  co.default_username = deps.default_username;
  co.default_password = deps.default_password;
  cores.Device = std::make_unique<business::device::Core>(std::move(cd), std::move(co));

  // Groups reach their members through the devices' state machines.
  cores.machines = std::make_unique<business::group::StateMachines>(*deps.states);
  cores.Group = std::make_unique<business::group::Core>(business::group::CoreDeps{.log = app.Logger("groups"),
                                                                                  .db = &repo.DB(),
                                                                                  .devices = &repo.Device,
                                                                                  .machines = cores.machines.get(),
                                                                                  .events = deps.events});

  // AutoBak is shared: Cores keeps one reference and the space core is handed the same object.
  cores.AutoBak = std::make_shared<business::space::AutoBak>();
  cores.Space = std::make_unique<business::space::Core>(app.Logger("space"), repo.Space, cores.AutoBak, app_id);
  cores.Analytics = std::make_unique<business::analytics::Core>(repo.Device, *deps.stats);
  return cores;
}

}  // namespace tavri::cmd
