// device-sim: simulated audio devices for running the service without
// hardware. Each device has its own loopback address 127.0.0.(first+i):
// it answers discovery requests on UDP 10001 and sends beacons, takes
// adoption requests on HTTPS 8080, calls the console back over a TLS
// WebSocket, and after adoption talks MQTT through the broker. A control API
// on 127.0.0.1 shows its state and scripts its misbehaviour. Run it inside
// scripts/netns-run.sh together with the service: nothing it sends leaves
// 127.0.0.0/8.
//
//   device-sim [--count N] [--first 10] [--port 10001]
//              [--beacon-period 5s] [--beacon-to 127.0.0.1:10001]
//              [--adopt-port 8080] [--factory-user U]
//              [--factory-password P | --factory-password-file F]
//              [--mqtt-url tcp://127.0.0.1:1883] [--control-port 0]
//              [--state-dir DIR] [--reboot-delay 2s] [--callback-host 127.0.0.1]
#include <arpa/inet.h>
#include <signal.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include "audio_device.hpp"
#include "control.hpp"
#include "journal.hpp"
#include "mqtt_link.hpp"
#include "sim_device.hpp"
#include "toolkit/duration.hpp"

namespace {

using tavri::tools::SimDeviceProfile;
using tavri::tools::SimNetwork;
namespace sim = tavri::tools::device_sim;

constexpr const char* kUsage =
    "usage: device-sim [--count N] [--first 10] [--port 10001|0] [--beacon-period 5s|0]\n"
    "                  [--beacon-to 127.0.0.1:10001] [--adopt-port 8080|0] [--upload-port 80|0]\n"
    "                  [--factory-user U] [--factory-password P | --factory-password-file F]\n"
    "                  [--mqtt-url tcp://127.0.0.1:PORT] [--control-port 0]\n"
    "                  [--state-dir DIR] [--reboot-delay 2s] [--callback-host 127.0.0.1]\n";

struct Options {
  unsigned count = 3;
  unsigned first = 10;
  SimNetwork net;
  sim::FleetOptions fleet;
  std::uint16_t control_port = 0;
  bool own_state_dir = true;  // made here, removed at exit
};

// Takes plain decimal digits only and leaves `out` alone on failure. Empty text, a sign or a
// leading space fails in from_chars; "80x" fails because parsing stops before the end of the text.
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
    // Past --help, each flag takes the next argument as its value, whatever it looks like. When a
    // flag is repeated, the last one counts.
    if (i + 1 >= argc) return "missing value for " + flag;
    const std::string value = argv[++i];
    unsigned n = 0;
    if (flag == "--count") {
      if (!parseNumber(value, 4000, n) || n == 0) return "--count: 1 to 4000 devices";
      opt.count = n;
    } else if (flag == "--first") {
      if (!parseNumber(value, 254, n) || n < 2) return "--first: 2 to 254";
      opt.first = n;
    } else if (flag == "--port") {
      if (!parseNumber(value, 65535, n)) return "--port: 0 (no discovery) to 65535";
      // 0 only switches discovery off and leaves the port in opt.net as it was. Any other value
      // switches it on again, so a later --port undoes an earlier 0.
      opt.fleet.discovery = n != 0;
      if (n != 0) {
        opt.net.port = static_cast<std::uint16_t>(n);
        // The group socket binds to net.group, so its port has to follow the port of the devices.
        opt.net.group.port = opt.net.port;
      }
    } else if (flag == "--beacon-period") {
      auto d = tavri::ParseDuration(value);
      // 0 passes on purpose: a device starts its beacon timer only for a period above zero.
      if (!d || d->count() < 0) return "--beacon-period: a duration such as 5s, or 0 for none";
      opt.net.beacon_period = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (flag == "--beacon-to") {
      if (!parseAddress(value, opt.net.beacon_to)) return "--beacon-to: a.b.c.d:port";
      // Refused here, before any device exists; SimDevice checks the same address again when it
      // starts.
      if (!tavri::tools::IsLoopback(opt.net.beacon_to.ip)) {
        return "--beacon-to: refusing " + value + ", devices never send outside 127.0.0.0/8";
      }
    } else if (flag == "--adopt-port" || flag == "--control-port" || flag == "--upload-port") {
      if (!parseNumber(value, 65535, n)) return flag + ": 0 to 65535";
      (flag == "--adopt-port"    ? opt.fleet.adopt_port
       : flag == "--upload-port" ? opt.fleet.upload_port
                                 : opt.control_port) = static_cast<std::uint16_t>(n);
    } else if (flag == "--factory-user") {
      opt.fleet.factory_user = value;
    } else if (flag == "--factory-password") {
      opt.fleet.factory_password = value;
    } else if (flag == "--factory-password-file") {
      std::ifstream in(value);
      // Only the first line counts, without its newline. An empty file is an error, since getline
      // then reads nothing.
      if (!in || !std::getline(in, opt.fleet.factory_password)) {
        return "--factory-password-file: cannot read " + value;
      }
    } else if (flag == "--mqtt-url") {
      if (!sim::IsLoopbackBroker(value)) {
        return "--mqtt-url: refusing " + value + ", only tcp://127.x.y.z:port is used";
      }
      opt.fleet.mqtt_url = value;
    } else if (flag == "--state-dir") {
      if (value.empty()) return "--state-dir: a directory";
      opt.fleet.state_dir = value;
      // A directory named by the user is kept at exit; only one made by main() is removed.
      opt.own_state_dir = false;
    } else if (flag == "--reboot-delay") {
      auto d = tavri::ParseDuration(value);
      if (!d || d->count() < 0) return "--reboot-delay: a duration such as 2s";
      opt.fleet.reboot_delay = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (flag == "--callback-host") {
      in_addr a{};
      if (inet_pton(AF_INET, value.c_str(), &a) != 1) return "--callback-host: a dotted IPv4 address";
      std::array<std::uint8_t, 4> ip{};
      std::memcpy(ip.data(), &a.s_addr, 4);
      if (!tavri::tools::IsLoopback(ip)) {
        return "--callback-host: refusing " + value + ", devices never send outside 127.0.0.0/8";
      }
      opt.fleet.callback_host = value;
    } else {
      return "unknown flag " + flag + "\n" + kUsage;
    }
  }
  if (opt.first + opt.count - 1 > 65534)
    return "--first and --count: the last address would pass 127.0.255.254";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (std::string err = parse(argc, argv, opt); !err.empty()) {
    std::cerr << "device-sim: " << err << "\n";
    // Help comes back from parse() as the bare usage text and exits with 0. The unknown-flag
    // message has text before the usage, so it does not compare equal and exits with 2.
    return err == kUsage ? 0 : 2;
  }
  if (opt.fleet.adopt_port != 0 && opt.fleet.factory_user.empty()) {
    std::cerr << "device-sim: no --factory-user: every adoption request will be refused\n";
  }

  // Signals are taken by sigwait below, never by the I/O threads (nor by
  // the MQTT client's threads, which inherit this mask).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (opt.own_state_dir) {
    // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/device-sim.XXXXXX";
    if (!mkdtemp(dir)) {
      std::cerr << "device-sim: cannot make a state directory: " << std::strerror(errno) << "\n";
      return 1;
    }
    opt.fleet.state_dir = dir;
  }
  // Removes the directory on every return from here on. It is declared before the runtime, the
  // journal and the devices, so it is destroyed after them and the directory outlasts whatever may
  // still use it.
  struct RemoveDir {
    const Options& opt;
    ~RemoveDir() {
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      if (opt.own_state_dir) std::filesystem::remove_all(opt.fleet.state_dir, ec);
    }
  } remove_dir{opt};

  tavri::toolkit::net::Runtime runtime(2, 4);
  std::mutex out_mu;
  // The lock keeps lines from different threads whole, and std::endl flushes each one, so a script
  // reading through a pipe sees the "ready" line at once.
  auto log = [&out_mu](const std::string& line) {
    std::lock_guard lock(out_mu);
    std::cout << "device-sim: " << line << std::endl;
  };

  sim::Journal journal(runtime.Io());
  std::vector<std::shared_ptr<sim::AudioDevice>> devices;
  // ReleaseWaiters() posts its answers to the I/O context, so this must run before runtime.Stop().
  auto stopAll = [&] {
    for (auto& d : devices) d->Stop();
    journal.ReleaseWaiters();
  };
  for (unsigned i = 0; i < opt.count; ++i) {
    auto profile = SimDeviceProfile::Numbered(i, opt.first);
    // Built before Create(), because the profile is moved away there, but printed only once the
    // device has started.
    const std::string summary =
        fmt::format("{} {} on 127.0.{}.{}:{} ({}, {})", profile.hostname, profile.mac.String(),
                    profile.ip[2], profile.ip[3],
                    opt.fleet.discovery ? std::to_string(opt.net.port) : std::string("no-discovery"),
                    profile.system_id, profile.platform);
    auto device = sim::AudioDevice::Create(runtime, std::move(profile), opt.net, opt.fleet, journal, log);
    if (tavri::Error err = device->Start()) {
      std::cerr << "device-sim: " << err.Text() << "\n";
      // This device is not in `devices` yet, so stopAll() would miss it.
      device->Stop();
      stopAll();
      runtime.Stop();
      return 1;
    }
    log(summary);
    devices.push_back(std::move(device));
  }

  sim::ControlServer control(runtime.Io(), devices, journal);
  if (tavri::Error err = control.Listen("127.0.0.1", opt.control_port)) {
    std::cerr << "device-sim: control API: " << err.Text() << "\n";
    stopAll();
    runtime.Stop();
    return 1;
  }
  // Prints the port really bound, which the caller cannot know otherwise when --control-port is 0,
  // the default.
  log(fmt::format("ready ({} devices) control={}", devices.size(), control.Port()));

  int sig = 0;
  // The main thread sleeps here until SIGINT or SIGTERM. Both were blocked before any thread was
  // started, so they stay pending for this call instead of ending the process.
  sigwait(&signals, &sig);
  control.Close();
  stopAll();
  runtime.Stop();
  return 0;
}
