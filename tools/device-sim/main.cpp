// device-sim: simulated audio devices for running the service without
// hardware. Each device has its own loopback address 127.0.0.(first+i),
// answers discovery requests on UDP 10001 and sends beacons. Run it inside
// scripts/netns-run.sh together with the service: nothing it sends leaves
// 127.0.0.0/8.
//
//   device-sim [--count N] [--first 10] [--port 10001]
//              [--beacon-period 5s] [--beacon-to 127.0.0.1:10001]
#include <arpa/inet.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_device.hpp"
#include "toolkit/duration.hpp"

namespace {

using tavri::tools::SimDevice;
using tavri::tools::SimDeviceProfile;
using tavri::tools::SimNetwork;

constexpr const char* kUsage =
    "usage: device-sim [--count N] [--first 10] [--port 10001] [--beacon-period 5s|0]\n"
    "                  [--beacon-to 127.0.0.1:10001]\n";

struct Options {
  unsigned count = 3;
  unsigned first = 10;
  SimNetwork net;
};

bool parseNumber(const std::string& text, unsigned long max, unsigned& out) {
  unsigned long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  out = static_cast<unsigned>(v);
  return true;
}

bool parseAddress(const std::string& text, tavri::wire::discovery::UdpAddress& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1) return false;
  unsigned port = 0;
  if (!parseNumber(text.substr(colon + 1), 65535, port)) return false;
  std::memcpy(out.ip.data(), &a.s_addr, 4);
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

// Fills `opt`; an error text otherwise.
std::string parse(int argc, char** argv, Options& opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "-h" || flag == "--help") return kUsage;
    if (i + 1 >= argc) return "missing value for " + flag;
    const std::string value = argv[++i];
    unsigned n = 0;
    if (flag == "--count") {
      if (!parseNumber(value, 245, n) || n == 0) return "--count: 1 to 245 devices";
      opt.count = n;
    } else if (flag == "--first") {
      if (!parseNumber(value, 254, n) || n < 2) return "--first: 2 to 254";
      opt.first = n;
    } else if (flag == "--port") {
      if (!parseNumber(value, 65535, n) || n == 0) return "--port: 1 to 65535";
      opt.net.port = static_cast<std::uint16_t>(n);
      opt.net.group.port = opt.net.port;
    } else if (flag == "--beacon-period") {
      auto d = tavri::ParseDuration(value);
      if (!d || d->count() < 0) return "--beacon-period: a duration such as 5s, or 0 for none";
      opt.net.beacon_period = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (flag == "--beacon-to") {
      if (!parseAddress(value, opt.net.beacon_to)) return "--beacon-to: a.b.c.d:port";
      if (!tavri::tools::IsLoopback(opt.net.beacon_to.ip)) {
        return "--beacon-to: refusing " + value + ", devices never send outside 127.0.0.0/8";
      }
    } else {
      return "unknown flag " + flag + "\n" + kUsage;
    }
  }
  if (opt.first + opt.count - 1 > 254)
    return "--first and --count: the last address would pass 127.0.0.254";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (std::string err = parse(argc, argv, opt); !err.empty()) {
    std::cerr << "device-sim: " << err << "\n";
    return err == kUsage ? 0 : 2;
  }

  // Signals are taken by sigwait below, never by the I/O threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tavri::toolkit::net::Runtime runtime(1, 1);
  std::mutex out_mu;
  auto log = [&out_mu](const std::string& line) {
    std::lock_guard lock(out_mu);
    std::cout << "device-sim: " << line << std::endl;
  };

  std::vector<std::unique_ptr<SimDevice>> devices;
  for (unsigned i = 0; i < opt.count; ++i) {
    auto profile = SimDeviceProfile::Numbered(i, opt.first);
    const std::string summary =
        fmt::format("{} {} on 127.0.0.{}:{} ({}, {})", profile.hostname, profile.mac.String(),
                    profile.ip[3], opt.net.port, profile.system_id, profile.platform);
    auto device = std::make_unique<SimDevice>(runtime, std::move(profile), opt.net, log);
    if (tavri::Error err = device->Start()) {
      std::cerr << "device-sim: " << err.Text() << "\n";
      return 1;
    }
    log(summary);
    devices.push_back(std::move(device));
  }
  log(fmt::format("ready ({} devices)", devices.size()));

  int sig = 0;
  sigwait(&signals, &sig);
  for (auto& d : devices) d->Stop();
  runtime.Stop();
  return 0;
}
