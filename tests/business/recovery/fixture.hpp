#pragma once
// The recovery service over the real pieces: the device, group and space
// cores on a migrated database of the test's own, the MQTT client and a
// mosquitto_sub on the broker of scripts/services.sh, the adoption state
// machines and, for a device seen on the network, a local HTTP server in
// the device's place.
#include <set>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../group/core_fixture.hpp"
#include "business/recovery/accountant.hpp"
#include "business/space/core.hpp"
#include "framework/adoption/peers.hpp"
#include "support/tempdir.hpp"

namespace tavri::business::recovery::testing {

using device::testing::kAppID;
using device::testing::RunMac;

class RecoveryFixture : public group::testing::GroupFixture {
 protected:
  void SetUp() override {
    GroupFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    space_repo_ = std::make_unique<space::Repository>(db_.db(), &events_);
    ASSERT_FALSE(space_repo_->CreateID(kAppID));
    auto_bak_ = std::make_shared<space::AutoBak>();
    space_ = std::make_unique<space::Core>(log("space"), *space_repo_, auto_bak_, kAppID);
  }
  void TearDown() override {
    if (accountant_) accountant_->Stop();
    if (scheduler_) scheduler_->Stop();
    GroupFixture::TearDown();
  }

  // Every core; with `transport` the adoption manager sends its requests to
  // a local HTTP server.
  void BuildCores(bool transport = false) {
    if (transport) {
      peer_ = std::make_unique<framework::adoption::test::RecordingServer>(runtime_);
      adoption_options_.mqtt_host = "tcp://127.0.0.1:" + std::to_string(svc_.mqtt_port);
      adoption_options_.http_port = "443";
      adoption_options_.device_scheme = "http";
      adoption_options_.device_port = peer_->Port();
      adoption_options_.list_hosts = []() -> Result<std::vector<framework::console::Host>> {
        return std::vector<framework::console::Host>{{"127.0.0.1", "255.0.0.0"}};
      };
    }
    Build({.adoption = true, .transport = transport});
    machines_ = std::make_unique<group::StateMachines>(*manager_);
    group::CoreDeps deps;
    deps.log = log("groups");
    deps.db = &db_.db();
    deps.devices = repo_.get();
    deps.machines = machines_.get();
    deps.events = &events_;
    group::CoreOptions options;
    options.clock = &clock_;
    groups_ = std::make_unique<group::Core>(std::move(deps), options);
    sub_ = std::make_unique<tavri::testing::MosquittoSub>(svc_.mqtt_host, svc_.mqtt_port,
                                                          "+/+/action");
    marker_ = device::ActionTopic("TPL-PORT", RunMac());
    ASSERT_TRUE(sub_->Sync(marker_));
  }

  Accountant& BuildAccountant(toolkit::cron::Mgr* scheduler = nullptr) {
    AccountantDeps deps;
    deps.log = log("recovery");
    deps.devices = core_.get();
    deps.states = manager_.get();
    deps.groups = groups_.get();
    deps.space = space_.get();
    deps.events = &events_;
    deps.scheduler = scheduler;
    deps.sealer = sealer_;
    AccountantOptions options;
    options.folder = folder();
    options.clock = &clock_;
    accountant_ = std::make_unique<Accountant>(std::move(deps), options);
    return *accountant_;
  }

  std::string folder() const { return (dir_.Path() / "backups").string(); }
  std::string path(const std::string& name) const { return dir_ / name; }

  void write(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A restore the way the API runs it.
  Error Restore(const std::string& p, RestoreOrigin origin = RestoreOrigin::kAPI) {
    auto held = accountant_->TryLockRestore();
    if (!held.owns_lock()) return Error::New("busy");
    return accountant_->RunRestore(held, p, nullptr, origin);
  }

  // Event names other than the device ones, in order.
  std::vector<std::string> RestoreEvents() {
    std::vector<std::string> out;
    for (const auto& e : events_.All()) {
      if (e.name.rfind("RESTORE_", 0) == 0) out.push_back(e.name);
    }
    return out;
  }

  // Messages published on "+/+/action" since the subscription started,
  // other than the marker and what the broker kept from earlier runs.
  // Only those to devices this test has stored at some call: tests running
  // at the same time share the broker.
  std::vector<tavri::testing::MosquittoSub::Line> NewActions() {
    EXPECT_TRUE(sub_->Sync(marker_));
    if (auto all = repo_->FindAll()) {
      for (const auto& d : *all) ours_.insert(d.Mac);
    }
    std::vector<tavri::testing::MosquittoSub::Line> out;
    for (const auto& l : sub_->Lines()) {
      const auto first = l.topic.find('/');
      const auto second = l.topic.find('/', first + 1);
      const std::string mac = first == std::string::npos || second == std::string::npos
                                  ? std::string()
                                  : l.topic.substr(first + 1, second - first - 1);
      if (!l.retained && l.topic != marker_ && ours_.count(mac)) out.push_back(l);
    }
    return out;
  }
  std::set<std::string> ours_;

  tavri::testing::TempDir dir_;
  std::unique_ptr<space::Repository> space_repo_;
  std::shared_ptr<space::AutoBak> auto_bak_;
  std::unique_ptr<space::Core> space_;
  std::unique_ptr<framework::adoption::test::RecordingServer> peer_;
  std::unique_ptr<toolkit::cron::Mgr> scheduler_;
  std::unique_ptr<Accountant> accountant_;
};

}  // namespace tavri::business::recovery::testing
