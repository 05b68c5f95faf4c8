#pragma once
// The group core over the real pieces of the device fixture (PostgreSQL,
// mosquitto, the adoption state machines), with a mosquitto_sub standing in
// for the devices: what each device was sent can be read back in order.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "../device/core_fixture.hpp"
#include "business/group/core.hpp"
#include "toolkit/mqtt/mqtt_peers.hpp"
#include "toolkit/uuid.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::business::group::testing {

// One action a device was sent.
struct Sent {
  std::string action;
  wire::Json body;
  bool retained = false;
};

// Draws from a fixed list first, then from a counter (never repeating an
// address within a test).
class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::vector<std::uint32_t> script)
      : script_(script.begin(), script.end()) {}
  std::uint32_t operator()(std::uint32_t n) {
    std::lock_guard lock(mu_);
    ++draws_;
    if (!script_.empty()) {
      const std::uint32_t v = script_.front();
      script_.pop_front();
      return v;
    }
    return static_cast<std::uint32_t>(counter_++ % n);
  }
  int Draws() {
    std::lock_guard lock(mu_);
    return draws_;
  }

 private:
  std::mutex mu_;
  std::deque<std::uint32_t> script_;
  std::uint64_t counter_ = 1;
  int draws_ = 0;
};

class GroupFixture : public device::testing::CoreFixture {
 protected:
  Core& BuildGroups(RandomSource random = nullptr) {
    Build();
    machines_ = std::make_unique<StateMachines>(*manager_);
    CoreDeps deps;
    deps.log = log("groups");
    deps.db = &db_.db();
    deps.devices = repo_.get();
    deps.machines = machines_.get();
    deps.events = &events_;
    CoreOptions options;
    options.random = std::move(random);
    options.clock = &clock_;
    groups_ = std::make_unique<Core>(std::move(deps), options);
    sub_ = std::make_unique<tavri::testing::MosquittoSub>(svc_.mqtt_host, svc_.mqtt_port,
                                                          "+/+/action");
    marker_ = device::ActionTopic("TPL-PORT", device::testing::RunMac());
    EXPECT_TRUE(sub_->Sync(marker_));
    return *groups_;
  }

  // A stored device whose id starts with `first` (ids order the messages).
  device::Device Dev(char first, const std::string& platform = "TPL-PORT",
                     const device::State& state = device::kConnected) {
    device::Device d;
    d.ID = toolkit::NewUUID();
    d.ID[0] = first;
    d.Name = std::string("dev-") + first;
    d.Mac = device::testing::RunMac();
    d.IP = "127.0.0.9";
    d.Platform = platform;
    d.SysID = "aa04";
    d.Firmware = "4.2.1";
    d.State = state;
    d.Username = "ubnt";
    EXPECT_FALSE(repo_->Create(d));
    return d;
  }

  // Everything `d` was sent so far, in order.
  std::vector<Sent> SentTo(const device::Device& d) {
    EXPECT_TRUE(sub_->Sync(marker_));
    std::vector<Sent> out;
    const std::string topic = device::ActionTopic(d.Platform, d.Mac);
    for (const auto& line : sub_->Lines()) {
      if (line.topic != topic) continue;
      auto msg = wire::dcpv4::CreateMessage(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(line.payload.data()), line.payload.size()));
      if (!msg || !msg->Header()) continue;
      const auto* action = msg->Header()->Extra("action");
      Sent s;
      s.action = action && action->is_string() ? action->get<std::string>() : "";
      if (const auto* body = std::get_if<wire::Json>(&msg->Body())) s.body = *body;
      s.retained = line.retained;
      out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<std::string> ActionsTo(const device::Device& d) {
    std::vector<std::string> out;
    for (const auto& s : SentTo(d)) out.push_back(s.action);
    return out;
  }
  // The "set_groups" payloads `d` was sent, in order.
  std::vector<wire::Json> MembershipsOf(const device::Device& d) {
    std::vector<wire::Json> out;
    for (const auto& s : SentTo(d)) {
      if (s.action == "set_groups") out.push_back(s.body);
    }
    return out;
  }

  // The group events so far (device events left out).
  std::vector<tavri::testing::RecordingEvents::Event> GroupEvents() {
    std::vector<tavri::testing::RecordingEvents::Event> out;
    for (auto& e : events_.All()) {
      if (e.name.rfind("GROUP_", 0) == 0) out.push_back(std::move(e));
    }
    return out;
  }

  std::vector<std::vector<std::string>> Rows(const std::string& sql,
                                             const std::vector<std::string>& params = {}) {
    return db_.fresh().Query(sql, params);
  }
  std::size_t Count(const std::string& table) { return Rows("SELECT 1 FROM " + table).size(); }

  std::unique_ptr<StateMachines> machines_;
  std::unique_ptr<Core> groups_;
  std::unique_ptr<tavri::testing::MosquittoSub> sub_;
  std::string marker_;
};

}  // namespace tavri::business::group::testing
