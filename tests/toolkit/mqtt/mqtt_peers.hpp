#pragma once
// Real MQTT peers for tests: a mosquitto broker the test owns (so it can be
// stopped and started again without disturbing the shared one), a plain
// mosquitto_sub recording what the broker hands out, and mosquitto_pub.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/tempdir.hpp"

extern char** environ;

namespace tavri::testing {

// Waits up to `limit` for cond; true when it held in time. Only a guard
// against hanging: no test asserts how long anything takes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

inline bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A child process with standard output to `out` (or /dev/null); killed and
// reaped by its owner, by its own pid.
inline pid_t SpawnProcess(const std::vector<std::string>& argv,
                          const std::string& out = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with no signal blocked: a test that blocks SIGTERM
  // (a stop-signal handler) must still be able to stop it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void StopProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// A mosquitto of the test's own, on a fixed free port across restarts.
class PrivateBroker {
 public:
  PrivateBroker() : port_(FreeLoopbackPort()) {
    WriteFile(dir_.Path() / "mosquitto.conf",
              "listener " + std::to_string(port_) +
                  " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                  "log_dest none\n");
  }
  ~PrivateBroker() { Stop(); }

  static bool Available() { return access("/usr/sbin/mosquitto", X_OK) == 0; }

  bool Start() {
    pid_ = SpawnProcess({"/usr/sbin/mosquitto", "-c", dir_ / "mosquitto.conf"});
    return pid_ > 0 && Eventually([&] { return PortOpen(port_); }, std::chrono::seconds(10));
  }
  void Stop() { StopProcess(pid_); }
  int Port() const { return port_; }

 private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

inline void MosquittoPub(const std::string& host, int port, const std::string& topic,
                         const std::string& file, bool retained = false) {
  Shell("mosquitto_pub -h " + host + " -p " + std::to_string(port) + " -q 1 " +
        (retained ? "-r " : "") + "-t '" + topic + "' -f '" + file + "'");
}

inline void MosquittoPubText(const std::string& host, int port, const std::string& topic,
                             const std::string& text) {
  Shell("mosquitto_pub -h " + host + " -p " + std::to_string(port) + " -q 1 -t '" + topic +
        "' -m '" + text + "'");
}

// A plain `mosquitto_sub -q 2 -F "%r %q %t %x"` on a topic filter.
class MosquittoSub {
 public:
  struct Line {
    bool retained = false;
    int qos = -1;
    std::string topic;
    std::string payload;  // decoded from the hex mosquitto_sub prints
  };

  MosquittoSub(std::string host, int port, const std::string& filter)
      : host_(std::move(host)), port_(port) {
    pid_ = SpawnProcess({"mosquitto_sub", "-h", host_, "-p", std::to_string(port_), "-q", "2", "-F",
                         "%r %q %t %x", "-t", filter},
                        out_ / "sub.out");
  }
  ~MosquittoSub() { StopProcess(pid_); }

  // Publishes `marker_topic` (inside the filter) until mosquitto_sub prints
  // it: then the subscription is live and everything the broker handed out
  // before the marker is in the output.
  bool Sync(const std::string& marker_topic) {
    const std::string text = "sync-" + std::to_string(++syncs_);
    return Eventually(
        [&] {
          MosquittoPubText(host_, port_, marker_topic, text);
          for (const auto& l : Lines()) {
            if (l.topic == marker_topic && l.payload == text) return true;
          }
          return false;
        },
        std::chrono::seconds(20));
  }

  std::vector<Line> Lines() const {
    std::vector<Line> lines;
    std::istringstream in(ReadFile(out_ / "sub.out"));
    for (std::string s; std::getline(in, s);) {
      std::istringstream ls(s);
      Line l;
      int r = 0;
      std::string hex;
      if (!(ls >> r >> l.qos >> l.topic)) continue;
      ls >> hex;
      l.retained = r == 1;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        l.payload.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      lines.push_back(std::move(l));
    }
    return lines;
  }

 private:
  std::string host_;
  int port_;
  TempDir out_;
  pid_t pid_ = -1;
  int syncs_ = 0;
};

}  // namespace tavri::testing
