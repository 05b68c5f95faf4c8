#pragma once
// media-sim for a test: a certificate authority and a server certificate
// (loopback and the documentation addresses the namespace test uses) made
// with the openssl tool, the simulator on the listeners asked for, and its
// request and connection log through curl.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/pipe.hpp"
#include "support/tempdir.hpp"

namespace tavri::testing {

class MediaSim {
 public:
  // `listen`: "http:127.0.0.1:0", "https:203.0.113.10:0", ...
  explicit MediaSim(const std::vector<std::string>& listen) {
    const std::string d = dir_.Path().string();
    const std::string cmd =
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "ca.key -out ca.pem -days 2 -subj /CN=media-test-ca >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj /CN=media-sim >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,IP:203.0.113.10,DNS:localhost\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 -extfile ext >/dev/null 2>&1 && echo made";
    made_ = Shell(cmd).find("made") != std::string::npos;
    std::vector<std::string> argv{std::string(TAVRI_SOURCE_DIR) + "/tools/media-sim/media-sim",
                                  "--cert", dir_ / "server.pem", "--key", dir_ / "server.key"};
    for (const auto& l : listen) {
      argv.push_back("--listen");
      argv.push_back(l);
    }
    child_ = std::make_unique<Child>(argv);
    // media-sim: ready control=C listeners=http://127.0.0.1:P,...
    std::istringstream ready(child_->Line());
    for (std::string word; ready >> word;) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq);
      std::string value = word.substr(eq + 1);
      if (key == "control") control = value;
      if (key != "listeners") continue;
      for (std::size_t start = 0; start <= value.size();) {
        auto comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        listeners.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    }
  }

  bool Ready() const { return made_ && !control.empty() && !listeners.empty(); }
  std::string CAFile() const { return dir_ / "ca.pem"; }
  // The base URL of the i-th listener, "http://127.0.0.1:P".
  const std::string& Base(std::size_t i) const { return listeners.at(i); }
  // "host:port" of the i-th listener.
  std::string HostPort(std::size_t i) const { return Base(i).substr(Base(i).find("://") + 3); }

  nlohmann::json Control(const std::string& method, const std::string& path) const {
    return nlohmann::json::parse(
        Shell("curl -s -X " + method + " 'http://127.0.0.1:" + control + path + "'"), nullptr,
        false);
  }
  // Requests as {listener, method, target, host}, in arrival order.
  nlohmann::json Requests() const { return Control("GET", "/requests"); }
  // Connections accepted by one listener.
  int Connections(std::size_t i) const {
    const auto c = Control("GET", "/connections");
    return c.contains(Base(i)) ? c[Base(i)].get<int>() : 0;
  }
  // The SHA-256 of the picture a cover route serves ("png" or "jpg").
  std::string Sha256(const std::string& name, const std::string& kind) const {
    return Control("GET", "/files?name=" + name)[kind]["sha256"].get<std::string>();
  }

  std::string control;
  std::vector<std::string> listeners;

 private:
  TempDir dir_;
  bool made_ = false;
  std::unique_ptr<Child> child_;
};

inline std::string FileSha256(const std::string& path) {
  const std::string out = Shell("sha256sum '" + path + "' 2>/dev/null");
  return out.substr(0, out.find(' '));
}

}  // namespace tavri::testing
