// Discovery listeners and manager on real UDP sockets.
//
// Built twice. discovery_test (label unit) only receives datagrams that the
// test itself sends to 127.0.0.1, and never starts a manager, a request or a
// group join. discovery_netns_test (label integration) holds the cases that
// send the multicast request and join the group: each re-runs itself inside
// scripts/netns-run.sh, whose only interface is its own loopback, and talks
// to tools/device-sim there.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/discovery/broadcast_listener.hpp"
#include "framework/discovery/closer.hpp"
#include "framework/discovery/manager.hpp"
#include "framework/discovery/message_buffer.hpp"
#include "framework/discovery/multicast_listener.hpp"
#include "framework/discovery/unicast_listener.hpp"
#include "toolkit/net/runtime.hpp"
#include "wire/discovery_message.hpp"

namespace tavri::framework::discovery {
namespace {

using namespace std::chrono_literals;
using wire::discovery::Buffer;
using wire::discovery::Message;

class MemorySink : public toolkit::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The messages of the lines written at `level`, in order.
  std::vector<std::string> Messages(std::string_view level) {
    std::vector<std::string> out;
    const std::string marker = fmt::format(" [{}] discovery - ", level);
    std::string text = Text();
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      if (auto at = line.find(marker); at != std::string::npos) {
        out.push_back(line.substr(at + marker.size()));
      }
      pos = end + 1;
    }
    return out;
  }
  // The listener lines: information level, without their date and time prefix.
  std::vector<std::string> ListenerLines() {
    static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
    std::vector<std::string> out;
    for (const auto& m : Messages("info")) {
      std::smatch match;
      if (std::regex_match(m, match, kStamp)) out.push_back(match[1]);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::shared_ptr<toolkit::Logger> newLogger(std::shared_ptr<toolkit::Sink> sink) {
  return std::make_shared<toolkit::Logger>("discovery", toolkit::Level::Trace,
                                           std::vector<std::shared_ptr<toolkit::Sink>>{sink});
}

// Waits for a condition that the peer makes true; the bound only keeps a
// broken run from hanging.
template <class F>
bool eventually(F f, std::chrono::seconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

#ifndef TAVRI_DISCOVERY_NETNS_TESTS

// A device answer with these entries.
Buffer deviceDatagram(std::map<std::uint8_t, Buffer> entries) {
  Message msg(wire::discovery::kVersionV1, wire::discovery::kCmdDiscovery, std::move(entries));
  auto bytes = msg.Pack();
  EXPECT_TRUE(bytes.Ok()) << bytes.Err().Text();
  return bytes.Ok() ? *bytes : Buffer{};
}

Buffer text(const std::string& s) {
  return Buffer(s.begin(), s.end());
}

// Sends datagrams to 127.0.0.1 from one socket (so they arrive in order).
class LoopbackSender {
 public:
  LoopbackSender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~LoopbackSender() { ::close(fd_); }
  void Send(std::uint16_t port, const Buffer& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
  }
  std::uint16_t Port() const {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
    return ntohs(me.sin_port);
  }

 private:
  int fd_;
};

const Buffer kMac1 = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const Buffer kMac2 = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};
const Buffer kMac3 = {0x02, 0x11, 0x22, 0x33, 0x44, 0x03};

Buffer concat(Buffer a, const Buffer& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A listener receiving on a free port, with what its trigger got.
class ListenerFixture : public ::testing::Test {
 protected:
  struct Received {
    Message msg;
    std::string source;
  };

  Trigger collect() {
    return [this](Message msg, const std::string& source) {
      std::lock_guard lock(mu_);
      received_.push_back({std::move(msg), source});
    };
  }
  std::vector<Received> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Starts `listener` and returns its port.
  std::uint16_t listen(UdpListener& listener) {
    listener.Listen([this](Error err) { done_.set_value(err); });
    auto local = listener.LocalAddr();
    EXPECT_TRUE(local.has_value());
    return local ? local->port : 0;
  }
  // Closes the listener and waits until its receive loop has ended.
  Error stop(UdpListener& listener) {
    listener.ForceClose();
    return done_.get_future().get();
  }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<toolkit::Logger> log_ = newLogger(sink_);
  std::promise<Error> done_;
  std::mutex mu_;
  std::vector<Received> received_;
  // Last, so it stops first: no handler can reach the members above once
  // the fixture goes away, even when a test ended before closing its listener.
  toolkit::net::Runtime runtime_{1, 1};
};

struct BadDatagram {
  const char* name;
  Buffer bytes;
  const char* decode_error;
};

void PrintTo(const BadDatagram& c, std::ostream* os) {
  *os << c.name;
}

std::string caseName(const ::testing::TestParamInfo<BadDatagram>& info) {
  return info.param.name;
}

class BadDatagramTest : public ListenerFixture,
                        public ::testing::WithParamInterface<BadDatagram> {};

// Each bad datagram is followed by a good one from the same socket: once the
// good one is in, the bad one was handled, and the listener is still running.
TEST_P(BadDatagramTest, IsLoggedAndDroppedWhileListenerGoesOn) {
  BroadcastListener listener(runtime_, log_, collect(), 0);
  const std::uint16_t port = listen(listener);
  ASSERT_NE(port, 0);
  LoopbackSender sender;
  const Buffer good = deviceDatagram({{wire::discovery::kTypeMac, kMac1}});

  sender.Send(port, GetParam().bytes);
  sender.Send(port, good);
  ASSERT_TRUE(eventually([&] { return received().size() == 1; }));

  const auto got = received();
  EXPECT_EQ(got[0].source, "broadcast");
  EXPECT_EQ(got[0].msg.RawData(), good);
  EXPECT_EQ(got[0].msg.Addr().String(), fmt::format("127.0.0.1:{}", sender.Port()));
  EXPECT_THAT(sink_->ListenerLines(),
              ::testing::ElementsAre(fmt::format("[broadcast] listen on: 0.0.0.0:{}", port),
                                     std::string("[broadcast] onReceived: decode failed, ") +
                                         GetParam().decode_error));

  Error ended = stop(listener);
  EXPECT_THAT(ended.Text(), ::testing::StartsWith("[broadcast] failed to read data from socket: "));
  EXPECT_TRUE(listener.IsClosed());
}

Buffer oversized() {
  // A well-formed 1,500-byte message: the listener reads 1,024 bytes of it.
  Buffer b = {1, 0, 0x05, 0xd8, wire::discovery::kTypeFW, 0x05, 0xd5};
  b.resize(1500, 'x');
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, BadDatagramTest,
    ::testing::Values(
        BadDatagram{"ShorterThanHeader", {1, 0, 0}, "invalid format, less than 4: 3"},
        BadDatagram{"Text", text("hello world!"), "invalid total 27760 and data length 12"},
        BadDatagram{"PayloadShorterThanAnnounced",
                    {1, 0, 0, 10, 1, 0, 6, 1, 2, 3, 4, 5},
                    "invalid total 14 and data length 12"},
        BadDatagram{"LoneTypeCode",
                    {1, 0, 0, 2, 1, 0},
                    "invalid format, length does not match 1, pos: 5, 6"},
        BadDatagram{"EntryPastTheEnd",
                    {1, 0, 0, 5, 3, 0, 200, 'a', 'b'},
                    "invalid format, length does not match 2, pos: 7, len: 200"},
        BadDatagram{"Oversized", oversized(), "invalid total 1500 and data length 1024"}),
    caseName);

class BufferTest : public ListenerFixture {};

// The buffer as the manager fills it from its listeners: latest message per
// MAC, the MAC taken from the MAC+IP entry when that is all there is, and
// nothing for messages without a MAC (another controller's request).
TEST_F(BufferTest, KeepsLatestMessagePerMacUntilTaken) {
  MessageBuffer buffer;
  std::atomic<int> seen = 0;
  UnicastListener listener(runtime_, log_, [&](Message msg, const std::string&) {
    buffer.Store(std::move(msg));
    ++seen;
  });
  const std::uint16_t port = listen(listener);
  ASSERT_NE(port, 0);

  LoopbackSender sender;
  const Buffer ip = {127, 0, 0, 12};
  const std::vector<Buffer> datagrams = {
      deviceDatagram(
          {{wire::discovery::kTypeMac, kMac1}, {wire::discovery::kTypeFW, text("1.0.0")}}),
      deviceDatagram({{wire::discovery::kTypeMacIP, concat(kMac2, ip)}}),
      Buffer(wire::discovery::kDiscoveryRequest.begin(), wire::discovery::kDiscoveryRequest.end()),
      deviceDatagram({{wire::discovery::kTypeHostName, text("no-mac")}}),
      deviceDatagram(
          {{wire::discovery::kTypeMac, kMac1}, {wire::discovery::kTypeFW, text("2.0.0")}}),
      deviceDatagram({{wire::discovery::kTypeMac, kMac3}}),
  };
  const auto before = wire::discovery::DiscoveryMessage::Clock::now();
  for (const auto& d : datagrams) sender.Send(port, d);
  ASSERT_TRUE(eventually([&] { return seen == static_cast<int>(datagrams.size()); }));

  auto taken = buffer.Take();
  std::vector<std::string> macs;
  for (const auto& [mac, msg] : taken) macs.push_back(mac);
  EXPECT_THAT(
      macs, ::testing::ElementsAre("02:11:22:33:44:01", "02:11:22:33:44:02", "02:11:22:33:44:03"));
  EXPECT_EQ(*taken.at("02:11:22:33:44:01").Firmware(), "2.0.0");
  EXPECT_EQ(taken.at("02:11:22:33:44:02").IPv4()->String(), "127.0.0.12");
  for (const auto& [mac, msg] : taken) EXPECT_GE(msg.ReceiveTime(), before) << mac;

  EXPECT_TRUE(buffer.Take().empty());
  stop(listener);
}

// Anyone on the network can send made-up MACs: the buffer stops at its bound,
// devices it holds still update, and a run of drops is counted and logged
// twice (when it begins, and with its count at the take), not per datagram.
TEST(BufferBound, FloodOfNewMacsIsCountedNotKept) {
  auto sink = std::make_shared<MemorySink>();
  MessageBuffer buffer(newLogger(sink));
  auto fromMac = [](std::uint32_t n, const std::string& firmware) {
    Buffer mac = {0x02, 0x00};
    for (int shift : {24, 16, 8, 0}) mac.push_back(std::uint8_t(n >> shift));
    return Message(wire::discovery::kVersionV1, wire::discovery::kCmdDiscovery,
                   {{wire::discovery::kTypeMac, mac}, {wire::discovery::kTypeFW, text(firmware)}});
  };
  const std::uint32_t cap = MessageBuffer::kCapacity;
  for (std::uint32_t i = 0; i < cap + 1000; ++i) buffer.Store(fromMac(i, "1.0.0"));
  buffer.Store(fromMac(7, "2.0.0"));
  EXPECT_EQ(buffer.Dropped(), 1000u);
  const std::string full =
      "discovery buffer full (4096 devices), dropping new devices until the next take";
  EXPECT_THAT(sink->Messages("warning"), ::testing::ElementsAre(::testing::EndsWith(full)));

  auto taken = buffer.Take();
  EXPECT_EQ(taken.size(), cap);
  EXPECT_EQ(*taken.at("02:00:00:00:00:07").Firmware(), "2.0.0");
  EXPECT_EQ(taken.count("02:00:00:00:10:00"), 0u) << "the first MAC past the bound";
  const std::string dropped =
      "discovery buffer dropped 1000 messages since the last take (1000 in all)";
  EXPECT_THAT(sink->Messages("warning"),
              ::testing::ElementsAre(::testing::EndsWith(full), ::testing::EndsWith(dropped)));

  // Room again after the take; a take without drops adds no line.
  buffer.Store(fromMac(cap, "1.0.0"));
  EXPECT_EQ(buffer.Take().size(), 1u);
  EXPECT_EQ(sink->Messages("warning").size(), 2u);
  EXPECT_EQ(buffer.Dropped(), 1000u);
}

struct RequestCase {
  const char* name;
  int retry_limit;
  std::vector<std::string> lines;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestBeforeOpenTest : public ListenerFixture,
                              public ::testing::WithParamInterface<RequestCase> {};

// Without a socket nothing is sent (so nothing can leave the machine here):
// the failure is logged, retries do not reopen the socket.
TEST_P(RequestBeforeOpenTest, FailsNotReadyAndLogs) {
  UnicastListener listener(runtime_, log_, collect(), kDiscoveryGroup, GetParam().retry_limit);
  Error err = listener.SendRequest();
  EXPECT_TRUE(err.Is(wire::discovery::ErrNotReady)) << err.Text();
  EXPECT_EQ(sink_->ListenerLines(), GetParam().lines);
  EXPECT_FALSE(listener.LocalAddr().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Retries, RequestBeforeOpenTest,
    ::testing::Values(RequestCase{"NoRetry",
                                  0,
                                  {"[unicast] failed to send discovery: not ready",
                                   "[unicast] Send discovery packet failed: not ready",
                                   "[unicast] Sent wrong size 0"}},
                      RequestCase{
                          "TwoRetries",
                          2,
                          {"[unicast] failed to send discovery: not ready", "[unicast] retry 0",
                           "[unicast] retry 1", "[unicast] Send discovery packet failed: not ready",
                           "[unicast] Sent wrong size 0"}}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

class ListenerStateTest : public ListenerFixture {};

// Binds a free port and joins nothing, so no membership is ever made here.
TEST_F(ListenerStateTest, MulticastResetFailsWithoutInterfaces) {
  int listed = 0;
  MulticastListener listener(
      runtime_, log_, collect(),
      [&] {
        ++listed;
        return std::vector<NetInterface>{};
      },
      wire::discovery::UdpAddress{kDiscoveryGroup.ip, 0});
  Error err = listener.Reset();
  EXPECT_EQ(err.Text(), "reset failed: udp4: failed to join any of these interfaces: []");
  EXPECT_EQ(listed, 2);  // an empty list is listed once more before giving up
  EXPECT_FALSE(listener.LocalAddr().has_value());
}

TEST_F(ListenerStateTest, ForceCloseRecordsWhatHappened) {
  BroadcastListener listener(runtime_, log_, collect(), 0);
  listener.ForceClose();  // never opened
  EXPECT_TRUE(listener.IsClosed());
  EXPECT_EQ(listener.CloseErr().Text(), "failed to close BroadcastListener socket: empty");
  EXPECT_TRUE(listener.CloseErr().Is(wire::discovery::ErrEmpty));

  ASSERT_FALSE(listener.Reset());
  EXPECT_FALSE(listener.IsClosed());
  EXPECT_FALSE(listener.CloseErr());
  const auto first = listener.LocalAddr();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(listener.Reset());  // a second reset replaces the socket, never leaks it
  ASSERT_TRUE(listener.LocalAddr().has_value());

  listener.ForceClose();
  EXPECT_TRUE(listener.IsClosed());
  EXPECT_FALSE(listener.CloseErr());
  EXPECT_FALSE(listener.LocalAddr().has_value());
}

TEST(CloserTest, WithoutFunctions) {
  Closer closer(nullptr, nullptr, nullptr);
  Error err = closer.Reset();
  EXPECT_EQ(err.Text(), "invalid reset function: empty");
  EXPECT_TRUE(err.Is(wire::discovery::ErrEmpty));
  closer.ForceClose();
  EXPECT_TRUE(closer.IsClosed());
  EXPECT_EQ(closer.Err().Text(), "invalid close function: empty");
}

TEST(CloserTest, ResetFailureIsWrappedAndKeepsState) {
  const Error cause = Error::Sentinel("no socket");
  Closer closer([] { return Error(); }, nullptr, [&] { return cause; });
  closer.ForceClose();
  Error err = closer.Reset();
  EXPECT_EQ(err.Text(), "reset failed: no socket");
  EXPECT_TRUE(err.Is(cause));
  EXPECT_TRUE(closer.IsClosed());
}

#else  // TAVRI_DISCOVERY_NETNS_TESTS

constexpr const char* kInsideEnv = "TAVRI_DISCOVERY_IN_NETNS";

struct ChildRun {
  int status = -1;
  std::string output;
};

// Runs the current test again, alone, inside a throwaway network namespace.
ChildRun rerunInNamespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ChildRun run;
  if (n <= 0) {
    run.output = "cannot find this test binary";
    return run;
  }
  const std::string cmd =
      fmt::format("{}=1 {}/scripts/netns-run.sh '{}' --gtest_filter='{}.{}' 2>&1", kInsideEnv,
                  TAVRI_SOURCE_DIR, self, info->test_suite_name(), info->name());
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, got);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The namespace made by netns-run.sh has its loopback and nothing else; any
// other interface means the test would reach a real network.
void requireOnlyLoopback() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (struct if_nameindex* it = list; it->if_index != 0; ++it) names.emplace_back(it->if_name);
    ::if_freenameindex(list);
  }
  ASSERT_EQ(names, std::vector<std::string>{"lo"})
      << "refusing to start discovery: not inside the namespace of scripts/netns-run.sh";
}

// In the root namespace: run this test inside a namespace and report its
// outcome. Inside: check where we are and go on with the test body.
#define TAVRI_RUN_IN_NETNS()                                                                 \
  if (std::getenv(kInsideEnv) == nullptr) {                                                  \
    const ChildRun child = rerunInNamespace();                                               \
    if (child.status == 77) {                                                                \
      GTEST_SKIP() << "network namespaces cannot be created here, the test needs one:\n"     \
                   << child.output;                                                          \
    }                                                                                        \
    EXPECT_EQ(child.status, 0) << child.output;                                              \
    EXPECT_THAT(child.output, ::testing::HasSubstr("[  PASSED  ] 1 test.")) << child.output; \
    return;                                                                                  \
  }                                                                                          \
  ASSERT_NO_FATAL_FAILURE(requireOnlyLoopback())

// device-sim as a child process, stopped and reaped at the end.
class DeviceSim {
 public:
  explicit DeviceSim(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const std::string path = std::string(TAVRI_BINARY_DIR) + "/tools/device-sim/device-sim";
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      std::_Exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~DeviceSim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  // Reads the simulator's lines up to "ready"; false when it ended first.
  bool WaitReady(std::string& lines) {
    char buf[512];
    while (out_ && std::fgets(buf, sizeof buf, out_)) {
      lines += buf;
      if (std::string(buf).find("device-sim: ready") == 0) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

struct ExpectedDevice {
  std::string mac;
  std::string addr;
  std::string system_id;
  std::string platform;
};

// The whole road: the manager's multicast request on lo, the simulated
// devices answering from their own loopback addresses, the buffer filling.
TEST(DiscoveryNetnsTest, ManagerFindsSimulatedDevices) {
  TAVRI_RUN_IN_NETNS();

  DeviceSim sim({"--count", "3", "--beacon-period", "0"});
  std::string sim_lines;
  ASSERT_TRUE(sim.WaitReady(sim_lines)) << sim_lines;

  auto sink = std::make_shared<MemorySink>();
  toolkit::net::Runtime runtime(2, 1);
  Manager manager(runtime, newLogger(sink));
  manager.RunDiscoverRoutine();

  std::map<std::string, wire::discovery::DiscoveryMessage> found;
  ASSERT_TRUE(eventually([&] {
    for (auto& [mac, msg] : manager.GetDiscoveryMessage()) found.insert_or_assign(mac, msg);
    return found.size() >= 3;
  })) << sink->Text();
  manager.Stop();

  const std::vector<ExpectedDevice> expected = {
      {"02:7a:76:00:00:01", "127.0.0.10", "aa03", "FEN"},
      {"02:7a:76:00:00:02", "127.0.0.11", "aa04", "TPL-PORT"},
      {"02:7a:76:00:00:03", "127.0.0.12", "aa05", "FEN"},
  };
  ASSERT_EQ(found.size(), expected.size());
  for (const auto& want : expected) {
    SCOPED_TRACE(want.mac);
    ASSERT_TRUE(found.count(want.mac));
    const auto& msg = found.at(want.mac);
    EXPECT_EQ(msg.Addr().String(), want.addr + ":10001");  // answered from the device's own address
    EXPECT_EQ(msg.Cmd(), wire::discovery::kCmdDiscovery);  // an answer, beacons are off
    EXPECT_TRUE(msg.IsDiscoveryResponse());
    EXPECT_EQ(msg.IPv4()->String(), want.addr);
    EXPECT_EQ(*msg.SystemID(), want.system_id);
    EXPECT_EQ(*msg.Platform(), want.platform);
    EXPECT_FALSE(*msg.Adopted());
    EXPECT_TRUE(msg.Firmware().Ok());
    EXPECT_TRUE(msg.Hostname().Ok());
    EXPECT_TRUE(msg.Model().Ok());
  }

  const auto info = sink->Messages("info");
  for (const char* name : {"multicast", "broadcast", "unicast"}) {
    EXPECT_THAT(info, ::testing::Contains(fmt::format("listen {}", name)));
  }
  EXPECT_THAT(sink->ListenerLines(), ::testing::Contains("[multicast] listen on: 0.0.0.0:10001"));
  EXPECT_THAT(sink->Messages("debug"), ::testing::Contains("send discovery request"));
  EXPECT_THAT(sink->Messages("trace"),
              ::testing::Contains(::testing::StartsWith(
                  "Got discovery message mac: 02:7a:76:00:00:01, msg: message: from "
                  "127.0.0.10:10001")));
}

// Beacons reach the manager without any request: device-sim sends them to
// 127.0.0.1:10001, where the broadcast and multicast listeners share the port.
TEST(DiscoveryNetnsTest, BeaconsAreBuffered) {
  TAVRI_RUN_IN_NETNS();

  auto sink = std::make_shared<MemorySink>();
  toolkit::net::Runtime runtime(2, 1);
  ManagerOptions options;
  options.request_period = std::chrono::hours(1);  // the one request at start is the only one
  Manager manager(runtime, newLogger(sink), options);
  manager.RunDiscoverRoutine();
  ASSERT_TRUE(eventually([&] {
    const auto lines = sink->ListenerLines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("listen on:") != std::string::npos;
           }) == 3;
  }));
  manager.GetDiscoveryMessage();

  DeviceSim sim({"--count", "2", "--first", "40", "--beacon-period", "100ms"});
  std::string sim_lines;
  ASSERT_TRUE(sim.WaitReady(sim_lines)) << sim_lines;

  std::map<std::string, wire::discovery::DiscoveryMessage> found;
  ASSERT_TRUE(eventually([&] {
    for (auto& [mac, msg] : manager.GetDiscoveryMessage()) found.insert_or_assign(mac, msg);
    return found.size() >= 2;
  })) << sink->Text();
  manager.Stop();
  for (const auto& [mac, msg] : found) {
    EXPECT_TRUE(msg.IsBeacon()) << mac;
    EXPECT_THAT(msg.IPv4()->String(), ::testing::AnyOf("127.0.0.40", "127.0.0.41"));
  }
}

// Inside the namespace too, so that a simulator that failed to refuse would
// still have nowhere to send to.
TEST(DiscoveryNetnsTest, DeviceSimRefusesDestinationsOutsideLoopback) {
  TAVRI_RUN_IN_NETNS();
  const std::string cmd = fmt::format(
      "{}/tools/device-sim/device-sim --count 1 --beacon-period 10ms "
      "--beacon-to 192.0.2.1:10001 2>&1",
      TAVRI_BINARY_DIR);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) output += buf;
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << output;
  EXPECT_EQ(output,
            "device-sim: --beacon-to: refusing 192.0.2.1:10001, devices never send outside "
            "127.0.0.0/8\n");
}

// A listener that cannot be opened ends the process through the fatal line.
TEST(DiscoveryNetnsDeathTest, NoMulticastInterfaceEndsTheProcess) {
  TAVRI_RUN_IN_NETNS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");

  EXPECT_EXIT(
      {
        class StderrSink : public toolkit::Sink {
         public:
          void Write(std::string_view line) override {
            std::fwrite(line.data(), 1, line.size(), stderr);
          }
        };
        toolkit::net::Runtime runtime(1, 1);
        ManagerOptions options;
        options.interfaces = [] { return std::vector<NetInterface>{}; };
        Manager manager(runtime, newLogger(std::make_shared<StderrSink>()), options);
        manager.RunDiscoverRoutine();
        std::this_thread::sleep_for(std::chrono::hours(1));
      },
      ::testing::ExitedWithCode(1),
      R"(\[fatal\] discovery - reset listener \[multicast\] failed, reset failed: udp4: failed to join any of these interfaces: \[\])");
}

#endif  // TAVRI_DISCOVERY_NETNS_TESTS

}  // namespace
}  // namespace tavri::framework::discovery
