#pragma once
// The business cores the API layer and the recovery service work with, made
// in one place and in a fixed order.
#include <memory>

#include "business/analytics/core.hpp"
#include "business/device/core.hpp"
#include "business/device/firmware_check.hpp"
#include "business/group/core.hpp"
#include "business/space/auto_bak.hpp"
#include "business/space/core.hpp"

namespace tavri::framework {
class Application;
class EventServer;
}  // namespace tavri::framework
namespace tavri::framework::console {
class VelmoDevList;
}
namespace tavri::business {
class Repository;
}
namespace tavri::business::devicestate {
class Manager;
}
namespace tavri::toolkit::cron {
class Mgr;
}

namespace tavri::cmd {

struct Cores {
  // The firmware manager as the checker sees it; outlives the checker.
  std::unique_ptr<business::device::ManagerReleases> releases;
  std::unique_ptr<business::device::FWChecker> FW;
  std::unique_ptr<business::device::Core> Device;
  std::unique_ptr<business::group::Core> Group;
  std::unique_ptr<business::space::Core> Space;
  // The backup schedule the space core hands over; shared with the recovery service.
  std::shared_ptr<business::space::AutoBak> AutoBak;
  std::unique_ptr<business::analytics::Core> Analytics;

  // What the cores lean on and must outlive them.
  std::unique_ptr<business::group::StateMachines> machines;
};

struct InstantiateDeps {
  framework::Application* app = nullptr;
  business::devicestate::Manager* states = nullptr;
  business::Repository* repo = nullptr;
  framework::EventServer* events = nullptr;
  toolkit::cron::Mgr* scheduler = nullptr;
  framework::console::VelmoDevList* devlist = nullptr;
  // The MQTT client; null without a broker (no firmware is ever pushed).
  std::shared_ptr<business::device::Publisher> publisher;
  // The usage statistics the analytics core folds before answering.
  business::analytics::Accountant* stats = nullptr;  // required
  // The factory login the adoption follow-up falls back to.
  std::string default_username, default_password;
};

Cores Instantiate(const InstantiateDeps& deps);

}  // namespace tavri::cmd
