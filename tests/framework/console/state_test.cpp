// The console state managers behind a real console core client talking to
// console-sim; the host-address order and client keys as plain values.
#include "framework/console/state.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "framework/console/hosts.hpp"
#include "framework/console/velmo_fixture.hpp"
#include "framework/http/upgrader.hpp"
#include "support/capture.hpp"
#include "support/console_sim.hpp"
#include "support/pipe.hpp"
#include "toolkit/http/router.hpp"
#include "toolkit/net/http_server.hpp"

namespace tavri::framework::console {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleSim;
using testing::Eventually;

// The managers log into the same sink_ as the client, so logged() finds a line whichever of them
// wrote it.
class ConsoleStateTest : public VelmoFixture {
 protected:
  std::shared_ptr<toolkit::Logger> logger(std::string_view topic) {
    return testing::MemoryLogger(std::string(topic), sink_);
  }
};

// Holds copies, because the response that serve fills is gone once it returns.
struct Answer {
  int status;
  std::string body;
};

// Calls a handler directly on a default request, with no router or server in between, so a test
// sees just what the handler itself writes.
template <class F>
Answer serve(F handler) {
  toolkit::http::Request req;
  toolkit::http::Response resp;
  toolkit::http::Context ctx(req, resp);
  handler(ctx);
  return {resp.status, resp.body};
}

TEST_F(ConsoleStateTest, SystemManagerHearsOnlyRealTimezoneChanges) {
  ConsoleSim sim;
  auto v = velmo(sim);
  SystemManager system(*v, logger(kSystemManagerLogger));
  // Atomic because the hook may run on another thread while the test polls the count.
  std::atomic<int> changes{0};
  // The manager subscribes and gets its hook before Connect, so both are in place when the first
  // info arrives.
  system.Subscribe();
  system.SetHook(SystemHook{[&] { ++changes; }});
  EXPECT_EQ(system.ConsoleName(), "");  // no info yet: zero values
  v->Connect();

  // Latest() is empty until an info has come in, so it is tested before it is dereferenced. Once
  // the zone is there, the first value has been delivered and the count below can be judged.
  ASSERT_TRUE(Eventually([&] { return system.Latest() && system.Latest()->timezone == "Etc/UTC"; }));
  EXPECT_EQ(changes.load(), 0) << "the first value is no change";
  EXPECT_TRUE(logged("System on changed."));
  EXPECT_EQ(system.ConsoleName(), "Console Sim");
  EXPECT_EQ(system.Timezone(), "Etc/UTC");
  EXPECT_TRUE(system.HasInternet());
  EXPECT_TRUE(system.IsSetup());
  EXPECT_TRUE(system.IsRemoteAccessEnabled());
  EXPECT_EQ(system.Memory().total, 4294967296LL);
  EXPECT_EQ(system.CPU().currentload, 12.5);

  sim.Control("PUT", "/info", R"({"timezone": "Europe/Vienna"})");
  ASSERT_TRUE(Eventually([&] { return changes.load() == 1; }));
  // Same value again (and other fields changing): the subject ignores it.
  sim.Control("PUT", "/info", R"({"timezone": "Europe/Vienna", "uptime": 5})");
  // The new uptime marks the arrival of the second PUT. Without this wait, a count still at 1
  // could just mean that the info had not been polled yet.
  ASSERT_TRUE(Eventually([&] { return system.Uptime() == 5; }));
  // Leaves time for a stray hook call: at the fixture's 50 ms poll interval, about three more
  // polls.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(changes.load(), 1);

  // An empty name falls back to the storage-class model's name.
  const struct {
    std::int64_t sysid;
    const char* name;
  } fallbacks[] = {{kSysidQStore2, "QStore 2 SSD"}, {kSysidQStore1, "QStore 1"}, {kSysidOtherModel, ""}};
  for (const auto& f : fallbacks) {
    sim.Control("PUT", "/info", R"({"name": "", "hardware": {"sysid": )" + std::to_string(f.sysid) + "}}");
    // The empty name and the sysid travel in the same PUT, so once the client's snapshot shows the
    // sysid, the name is empty too. The last model has no fallback and yields an empty name.
    ASSERT_TRUE(Eventually([&] { return v->SysInfoSnapshot().first.Hardware.sysid == f.sysid; }));
    EXPECT_EQ(system.ConsoleName(), f.name) << f.sysid;
  }

  // The storage, hardware and network managers behave differently: after Unsubscribe they return
  // null, as the tests below check.
  system.Unsubscribe();
  EXPECT_TRUE(system.Latest()) << "the system manager keeps its latest value";
  v->Disconnect();
}

TEST_F(ConsoleStateTest, StorageManagerReadinessFollowsModelAndSpaces) {
  ConsoleSim sim;
  auto v = velmo(sim);
  // Stands for the presence of /srv. The manager asks the callback instead of the real file
  // system, so the outcome does not depend on the machine running the test.
  std::atomic<bool> srv{false};
  StorageManager storage(*v, logger(kStorageManagerLogger), [&](const std::string& path) {
    return path == "/srv" && srv.load();
  });
  // Guards last_hook, which the hooks append to while the test reads and clears it.
  std::mutex mu;
  std::string last_hook;
  // Builds a hook that appends its word instead of overwriting, so the string shows which hooks
  // ran, how often and in what order. "ready changed" means the ready hook ran first, then the
  // changed hook.
  auto record = [&](const char* what) {
    return [&, what](const Storage&) {
      std::lock_guard lock(mu);
      last_hook += what;
    };
  };
  storage.Subscribe();
  storage.SetHook(StorageHook{record("ready "), record("notready "), record("changed")});

  // Before any info: not ready, and no storage to show.
  EXPECT_EQ(serve([&](auto& c) { storage.GetStorageState(c); }).body,
            R"({"err":null,"type":"single","data":{"ready":false}})");
  // Without a storage value the answer is still a success, with the plain string "OK" where the
  // storage object would be.
  EXPECT_EQ(serve([&](auto& c) { storage.GetStorage(c); }).body, R"({"err":null,"type":"single","data":"OK"})");

  v->Connect();
  ASSERT_TRUE(Eventually([&] { return storage.Storage() != nullptr; }));
  const Answer shown = serve([&](auto& c) { storage.GetStorage(c); });
  EXPECT_EQ(shown.status, 200);
  const auto data = nlohmann::json::parse(shown.body)["data"];
  EXPECT_EQ(data["spaces"][0]["device"], "md3");
  EXPECT_EQ(data["disks"][0]["model"], "SIM-SSD-256");

  // Both QStore models need md3, in health or atrisk, together with /srv; syncing and repairing
  // leave them ready, migrating does not. The other model is ready with a healthy md0, even
  // without /srv and with an action word it cannot know. Sysid 59925, which the simulator reports
  // at the start, is not ready even with a healthy md3 and /srv.
  const struct {
    std::int64_t sysid;
    const char* device;
    const char* health;
    const char* action;
    bool srv;
    bool ready;
  } cases[] = {
      {kSysidQStore1, "md3", "atrisk", "syncing", true, true},
      {kSysidQStore1, "md3", "atrisk", "syncing", false, false},
      {kSysidQStore2, "md3", "health", "repairing", true, true},
      {kSysidQStore2, "md3", "failed", "none", true, false},
      {kSysidQStore2, "md3", "health", "migrating", true, false},
      {kSysidQStore2, "md2", "health", "none", true, false},
      {kSysidOtherModel, "md0", "health", "whatever", false, true},
      {kSysidOtherModel, "md3", "atrisk", "none", true, false},
      {59925, "md3", "health", "none", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.sysid) + " " + c.device + " " + c.health + " " + c.action +
                              (c.srv ? " /srv" : " no /srv");
    // Set before the PUT, since the manager may judge readiness as soon as the new info is polled.
    srv = c.srv;
    {
      std::lock_guard lock(mu);
      // Also cleared before the PUT, so that the words found afterwards belong to this case alone.
      last_hook.clear();
    }
    // The size changes every time, so every case is a new storage value.
    const std::int64_t total = 1000 + ++n;
    sim.Control("PUT", "/info",
                R"({"hardware": {"sysid": )" + std::to_string(c.sysid) +
                    R"(}, "tstorage": {"space": [{"device": ")" + c.device + R"(", "health": ")" + c.health +
                    R"(", "action": ")" + c.action + R"(", "total_bytes": )" + std::to_string(total) + "}]}}");
    // total_bytes tells this case's value from the one before, for example 1001 in the first case
    // and 1002 in the second. Storage() is called before mu is taken, so the lock the hooks need
    // is not held during a call into the manager.
    ASSERT_TRUE(Eventually([&] {
      const auto s = storage.Storage();
      std::lock_guard lock(mu);
      return s && s->space.size() == 1 && s->space[0].total_bytes == total && !last_hook.empty();
    })) << label;
    EXPECT_EQ(storage.IsStorageReady(), c.ready) << label;
    {
      std::lock_guard lock(mu);
      // The hooks run for each new storage value, not just when readiness flips: several cases in
      // a row are not ready, and each still expects "notready changed".
      EXPECT_EQ(last_hook, c.ready ? "ready changed" : "notready changed") << label;
    }
    EXPECT_EQ(serve([&](auto& ctx) { storage.GetStorageState(ctx); }).body,
              std::string(R"({"err":null,"type":"single","data":{"ready":)") + (c.ready ? "true" : "false") + "}}")
        << label;
  }
  EXPECT_TRUE(logged("Storage on changed."));

  storage.Unsubscribe();
  EXPECT_EQ(storage.Storage(), nullptr);
  v->Disconnect();
}

TEST_F(ConsoleStateTest, ManagersFollowHardwareNetworkAndConsoleStatus) {
  ConsoleSim sim;
  auto v = velmo(sim);
  HardwareManager hardware(*v, logger(kHardwareManagerLogger));
  NetworkManager network(*v, logger(kNetworkManagerLogger));
  ConsoleStatusManager status(*v, logger(kConsoleStatusManagerLogger));
  std::atomic<int> hardware_calls{0}, network_calls{0};
  std::mutex mu;
  // Optional, so that "the hook has not run" differs from a view whose state is unspecified.
  std::optional<ConsoleStatusView> heard;
  hardware.Subscribe();
  // Counts just the hardware block with the simulator's own sysid, so the count of 1 below means
  // that block was delivered once.
  hardware.SetHook(HardwareHook{[&](const Hardware& h) {
    if (h.sysid == 59925) ++hardware_calls;
  }});
  network.Subscribe();
  network.SetHook(NetworkHook{[&](const Network& n) {
    if (n.interfaces.count("eth0")) ++network_calls;
  }});
  status.Subscribe();
  status.SetHook(ConsoleStatusHook{[&](const ConsoleStatusView& view) {
    std::lock_guard lock(mu);
    heard = view;
  }});
  EXPECT_EQ(status.ConsoleStatus().GetState(), pb::STATE_UNSPECIFIED) << "empty before the first status";

  v->Connect();
  ASSERT_TRUE(Eventually([&] { return hardware_calls.load() == 1 && network_calls.load() == 1; }));
  EXPECT_EQ(hardware.Hardware()->shortname, "CSIM");
  EXPECT_EQ(network.Network()->interfaces.at("eth0").at(0).family, "IPv4");

  // Waits until the simulator counts one open stream, so that there is a reader when the status is
  // posted.
  ASSERT_TRUE(Eventually([&] { return sim.ControlJson("GET", "/status").value("streams", 0) == 1; }));
  sim.Control("POST", "/status", R"({"state": "STATE_RUNNING", "firmwareVersion": {"current": "4.1.0"}})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return heard.has_value();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard->GetState(), pb::STATE_RUNNING);
    // The hook's status is a copy of its own, not the one the client keeps.
    EXPECT_NE(&heard->Message(), v->ConsoleStatus().Get().msg.get());
    // Together with the differing addresses above, equal bytes show a deep copy: the same content
    // in a separate message.
    EXPECT_EQ(heard->Message().SerializeAsString(), v->ConsoleStatus().Get().msg->SerializeAsString());
  }
  // The getter follows the same rule as the hook and hands out a view with its own message.
  const ConsoleStatusView view = status.ConsoleStatus();
  EXPECT_EQ(view.GetState(), pb::STATE_RUNNING);
  EXPECT_NE(&view.Message(), v->ConsoleStatus().Get().msg.get());
  EXPECT_EQ(view.GetFirmwareVersion().current(), "4.1.0");
  // The posted status had no backup information, so its absence has to stay visible through the
  // view.
  EXPECT_FALSE(view.HasBackupRestoreInfo());
  EXPECT_TRUE(logged("ConsoleStatus on changed."));
  EXPECT_TRUE(logged("Hardware on changed."));
  EXPECT_TRUE(logged("Network on changed."));

  hardware.Unsubscribe();
  network.Unsubscribe();
  status.Unsubscribe();
  // Hardware and network turn null after Unsubscribe, while the status manager goes back to an
  // empty view, which can still be queried.
  EXPECT_EQ(hardware.Hardware(), nullptr);
  EXPECT_EQ(network.Network(), nullptr);
  EXPECT_EQ(status.ConsoleStatus().GetState(), pb::STATE_UNSPECIFIED);
  // Unsubscribed managers hear nothing more.
  sim.Control("PUT", "/info", R"({"hardware": {"shortname": "OTHER"}})");
  // Waits until the client itself holds the new name. A manager that is still null after that was
  // really left out, not merely early.
  ASSERT_TRUE(Eventually([&] { return v->SysInfoSnapshot().first.Hardware.shortname == "OTHER"; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hardware.Hardware(), nullptr);
  v->Disconnect();
}

TEST(Hosts, GetHostIPsPutsTheTargetsNetworkFirst) {
  const std::vector<Host> hosts{{"10.0.0.5", "255.255.255.0"}, {"192.168.1.7", "255.255.255.0"}};
  const struct {
    std::size_t max;
    std::vector<Host> hosts;
    std::string target;
    std::vector<std::string> want;
  } cases[] = {
      {2, hosts, "192.168.1.20", {"192.168.1.7", "10.0.0.5"}},
      {5, hosts, "192.168.1.20", {"192.168.1.7", "10.0.0.5"}},
      {1, hosts, "192.168.1.20", {"192.168.1.7"}},
      {5, hosts, "172.16.0.1", {"10.0.0.5", "192.168.1.7"}},
      {5, hosts, "not an address", {"10.0.0.5", "192.168.1.7"}},
      {5,
       {{"10.0.0.5", "255.255.255.0"}, {"10.1.0.9", "255.0.0.0"}, {"192.168.1.7", "255.255.255.0"}},
       "10.1.2.3",
       {"10.1.0.9", "10.0.0.5", "192.168.1.7"}},
      {0, hosts, "10.0.0.1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetHostIPs(c.max, c.hosts, c.target), c.want) << c.target << " max " << c.max;
}

// The addresses depend on the machine, so the test checks properties of each entry instead of
// fixed values.
TEST(Hosts, GetHostsListsNoLoopback) {
  const auto hosts = GetHosts();
  ASSERT_TRUE(hosts) << hosts.Err().Text();
  for (const auto& h : hosts.Value()) {
    // With position 0, rfind can match at the start alone, so a result of 0 means that the address
    // begins with "127.".
    EXPECT_NE(h.ip.rfind("127.", 0), 0u) << h.ip;
    EXPECT_FALSE(h.mask.empty());
  }
}

// A key is the user id, an underscore and a timestamp with a zone. The fraction may be left out
// and the zone may be Z or an offset such as +02:00, but a time without a zone is refused.
TEST(Notification, ClientKeysNameTheirUser) {
  const struct {
    const char* key;
    const char* user;    // the id the key yields; empty: an error
    const char* error;   // the error's start
  } cases[] = {
      {"u1_2024-05-06T07:08:09.123456789Z", "u1", ""},
      {"u1_2024-05-06T07:08:09.5+02:00", "u1", ""},
      {"u1_2024-05-06T07:08:09Z", "u1", ""},
      {"nounderscore", "", "bad key"},
      {"u1_yesterday", "", "bad key: "},
      {"u1_2024-05-06T07:08:09.123", "", "bad key: "},
      {"u1_", "", "bad key: "},
  };
  for (const auto& c : cases) {
    const auto id = NotificationManager::GetUserIDFromKey(c.key);
    // An empty user in the table marks a key that must be refused.
    if (*c.user) {
      ASSERT_TRUE(id) << c.key << ": " << id.Err().Text();
      EXPECT_EQ(id.Value(), c.user);
      EXPECT_TRUE(NotificationManager::KeyBelongsToUser(c.user, c.key)) << c.key;
      EXPECT_FALSE(NotificationManager::KeyBelongsToUser("u2", c.key)) << c.key;
    } else {
      ASSERT_FALSE(id) << c.key;
      EXPECT_EQ(id.Err().Text().rfind(c.error, 0), 0u) << c.key << ": " << id.Err().Text();
      // The prefix alone is not enough: "u1_yesterday" starts with u1's id, yet does not belong to
      // u1 because its time does not parse.
      EXPECT_FALSE(NotificationManager::KeyBelongsToUser("u1", c.key)) << c.key;
    }
  }
  // The loop compares just the start of the text, which "bad key: " would also satisfy. This
  // checks that a key without an underscore gets no further detail.
  EXPECT_EQ(NotificationManager::GetUserIDFromKey("nounderscore").Err().Text(), "bad key");
}

TEST(Notification, ReachesAnIndependentClientByItsKey) {
  auto sink = std::make_shared<testing::MemorySink>();
  toolkit::websocket::Server server(testing::MemoryLogger("internal", sink));
  NotificationManager notifications(server);
  Upgrader upgrader(testing::MemoryLogger("upgrader", sink), "internal", server);
  toolkit::http::Router router;
  router.GET("/ws", [&](toolkit::http::Context& c) { upgrader.ServeWebsocket(c); });
  toolkit::net::Runtime runtime(2, 2);
  toolkit::net::HttpServerOptions opt;
  opt.host = "127.0.0.1";
  toolkit::net::HttpServer http(runtime, opt, router.AsHandler());
  // Start returns an error value, so false means that the server is listening.
  ASSERT_FALSE(http.Start());

  // Nobody listens yet: nothing happens, and the caller hears of no failure.
  EXPECT_TRUE(notifications.Clients().empty());
  notifications.Notify("u1_2024-05-06T07:08:09Z", "lost");
  notifications.NotifyAll("lost");

  // python3-websockets: says "ready", then prints each frame's kind and hex.
  const std::string script =
      "import asyncio,sys,websockets\n"
      "async def main():\n"
      "  async with websockets.connect(sys.argv[1], ping_interval=None) as ws:\n"
      "    print('ready', flush=True)\n"
      "    for _ in range(2):\n"
      "      m = await ws.recv()\n"
      "      print(('binary ' + m.hex()) if isinstance(m, bytes) else ('text ' + m), flush=True)\n"
      "asyncio.run(main())\n";
  // The process id in the name keeps test runs at the same time from overwriting each other's
  // script.
  const std::string path = ::testing::TempDir() + "notify_peer_" + std::to_string(::getpid()) + ".py";
  std::ofstream(path) << script;
  // The options set no port, so the number is taken from the server after it has started.
  const std::string cmd = "/usr/bin/python3 " + path + " ws://127.0.0.1:" + std::to_string(http.Port()) + "/ws";
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[4096];
  // Blocks until the peer reports its connection, or returns null if the script ends early. The
  // script flushes each print because Python would otherwise buffer output to a pipe.
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr) << "peer did not connect";
  ASSERT_STREQ(line, "ready\n");
  // The peer can see its connection open before the server lists the client, hence the wait.
  ASSERT_TRUE(Eventually([&] { return notifications.Clients().size() == 1; }));
  const std::string key = notifications.Clients()[0];
  // The peer's request names no user, and its key then carries "unknown" as the user id.
  EXPECT_TRUE(NotificationManager::KeyBelongsToUser("unknown", key)) << key;

  // The script ends after two frames, so exactly two messages are sent. Its exit closes the pipe
  // and ends the fgets loop below.
  notifications.Notify(key, "hi");
  notifications.NotifyAll("all");
  std::vector<std::string> got;
  while (fgets(line, sizeof line, peer)) got.emplace_back(line);
  // pclose waits for the peer and returns its exit status; 0 means that the script received both
  // frames without an exception.
  EXPECT_EQ(pclose(peer), 0);
  std::remove(path.c_str());
  // 6869 is "hi" and 616c6c is "all" in hex, both sent as binary frames. The earlier "lost"
  // messages are absent, so nothing is kept for clients that connect later.
  EXPECT_EQ(got, (std::vector<std::string>{"binary 6869\n", "binary 616c6c\n"}));
  // The server runs on the runtime, so it is stopped first.
  http.Stop();
  runtime.Stop();
}

}  // namespace
}  // namespace tavri::framework::console
