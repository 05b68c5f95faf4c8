// The radar over the real discovery listeners: device replies sent as UDP
// datagrams to port 10001 inside the throwaway network namespace of
// radar_netns.sh, which also starts the database there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "../migrated_db.hpp"
#include "business/device/radar.hpp"
#include "discovery_replies.hpp"
#include "framework/discovery/manager.hpp"
#include "support/capture.hpp"
#include "support/events.hpp"

namespace tavri::business::device {
namespace {

using testing::Reply;
namespace disc = wire::discovery;

constexpr char kAppID[] = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";

class ManagerSource : public DiscoverySource {
 public:
  explicit ManagerSource(framework::discovery::Manager& m) : m_(m) {}
  std::map<std::string, disc::DiscoveryMessage> GetDiscoveryMessage() override { return m_.GetDiscoveryMessage(); }

 private:
  framework::discovery::Manager& m_;
};

void sendDatagram(const disc::Buffer& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(10001);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

std::string pythonUuid3(const std::string& ns, const std::string& name) {
  return testing::Shell(fmt::format("/usr/bin/python3 -c 'import uuid; print(uuid.uuid3(uuid.UUID(\"{}\"), \"{}\"))'",
                                    ns, name))
      .substr(0, 36);
}

TEST(RadarNetns, RepliesOverUdpBecomeCandidatesOrAreDroppedWithTheirReason) {
  std::vector<std::string> interfaces;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (auto* it = list; it->if_index != 0; ++it) interfaces.emplace_back(it->if_name);
    ::if_freenameindex(list);
  }
  ASSERT_EQ(interfaces, std::vector<std::string>{"lo"}) << "refusing to run discovery outside a namespace";
  testing::MigratedDb db;
  std::string why;
  ASSERT_TRUE(db.Open(&why)) << why;

  auto log = std::make_shared<testing::MemorySink>();
  toolkit::net::Runtime runtime(1, 2);
  framework::discovery::ManagerOptions mo;
  mo.request_period = std::chrono::hours(1);
  framework::discovery::Manager manager(runtime, testing::MemoryLogger("discovery", log), mo);
  manager.RunDiscoverRoutine();
  ManagerSource source(manager);
  testing::RecordingEvents events;
  Repo repo(db.db(), nullptr, nullptr, nullptr);
  std::mutex mu;
  std::vector<std::string> adopted;
  RadarOptions ro;
  ro.tick = std::chrono::hours(1);
  Radar radar(testing::MemoryLogger("radar", log), source, repo, &events,
              [&](const NewDevice& d) {
                std::lock_guard lock(mu);
                adopted.push_back(d.Mac);
                return Error();
              },
              kAppID, runtime, ro);

  auto numbered = [](std::uint8_t n) {
    Reply r;
    r.mac[5] = n;
    r.ip[3] = std::uint8_t(10 + n);
    return r;
  };
  Reply plain = numbered(1), aa06 = numbered(2), mine = numbered(3), restored = numbered(4), no_uptime = numbered(5),
        ours = numbered(6), short_hw = numbered(7);
  aa06.entries[disc::kTypeSystemID] = {0xaa, 0x06};
  mine.controller(kAppID);
  no_uptime.without(disc::kTypeUpTime);
  short_hw.entries[disc::kTypeHwType] = {1, 2, 3};
  for (auto [reply, pending] : {std::pair{&restored, true}, std::pair{&ours, false}}) {
    Device d;
    d.ID = *radar.DeviceID(reply->Mac());
    d.Name = "Stored";
    d.Mac = reply->Mac();
    d.State = kDisconnected;
    d.PendingRestore = pending;
    ASSERT_FALSE(repo.Create(d));
  }

  for (const Reply* r : {&plain, &aa06, &mine, &restored, &no_uptime, &ours, &short_hw}) sendDatagram(r->Datagram());
  sendDatagram({1, 0, 0});           // short
  sendDatagram({9, 9, 0, 4, 1, 2});  // forged header
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (radar.DiscoveredDevices().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    radar.Tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  radar.Stop();

  std::set<std::string> macs;
  for (const auto& d : radar.DiscoveredDevices()) {
    macs.insert(d.Mac);
    EXPECT_EQ(d.ID, pythonUuid3(kAppID, d.Mac));
  }
  EXPECT_EQ(macs, (std::set<std::string>{plain.Mac(), mine.Mac(), restored.Mac(), short_hw.Mac()}));
  {
    std::lock_guard lock(mu);
    std::sort(adopted.begin(), adopted.end());
    EXPECT_EQ(adopted, (std::vector<std::string>{mine.Mac(), restored.Mac()}));
  }
  const std::string text = log->Text();
  for (const char* want : {"ignoring non tavri-play device with sysID [aa06]", "parsing uptime, err: NotExists",
                           "discovered device duplication mac[02:7a:76:00:00:06]: already in matching cache"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  const auto sent = events.All();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().name, "DEVICE_DISCOVERED");
  EXPECT_EQ(sent.back().payload.size(), 4u);
  manager.Stop();
}

}  // namespace
}  // namespace tavri::business::device
