#pragma once
// The business cores the API layer and the recovery service work with, made
// in one place and in a fixed order.
#include <memory>

#include "business/device/core.hpp"
#include "business/group/core.hpp"
#include "business/space/auto_bak.hpp"
#include "business/space/core.hpp"

namespace tavri::framework {
class Application;
class EventServer;
}  // namespace tavri::framework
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
  std::unique_ptr<business::device::Core> Device;
  std::unique_ptr<business::group::Core> Group;
  std::unique_ptr<business::space::Core> Space;
  // The backup schedule the space core hands over; shared with the recovery service.
  std::shared_ptr<business::space::AutoBak> AutoBak;

  // What the cores lean on and must outlive them.
  std::unique_ptr<business::group::StateMachines> machines;
};

struct InstantiateDeps {
  framework::Application* app = nullptr;
  business::devicestate::Manager* states = nullptr;
  business::Repository* repo = nullptr;
  framework::EventServer* events = nullptr;
  toolkit::cron::Mgr* scheduler = nullptr;
  // The factory login the adoption follow-up falls back to.
  std::string default_username, default_password;
};

Cores Instantiate(const InstantiateDeps& deps);

}  // namespace tavri::cmd
