/*
 * Builds the TLS files and the release list in a temporary directory, starts the simulator on them
 * as a child process and learns its two ports from the first line it prints. Code under test talks
 * to Host() over TLS, trusting CAFile(), while the test steers the simulator and reads back its
 * request record through plain HTTP on the control port. Ready() has to be asked before the rest
 * is used.
 */
#pragma once
// firmware-sim for a test: a certificate authority and a 127.0.0.1 server
// certificate made with the openssl tool, a release list, the simulator on
// ports of its own, and its control API through curl.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/pipe.hpp"
#include "support/tempdir.hpp"

namespace tavri::testing {

class FirmwareSim {
 public:
  explicit FirmwareSim(const nlohmann::json& releases) {
    const std::string d = dir_.Path().string();
    const std::string cmd =
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "ca.key -out ca.pem -days 2 "
        "-subj /CN=firmware-test-ca >/dev/null 2>&1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj /CN=127.0.0.1 "
        ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
        "-days 2 "
        "-extfile ext >/dev/null 2>&1 && echo made";
    // The steps are joined by &&, so "made" is printed only if the whole chain before it
    // succeeded.
    made_ = Shell(cmd).find("made") != std::string::npos;
    WriteFile(dir_ / "releases.json", nlohmann::json{{"releases", releases}}.dump());
    child_ = std::make_unique<Child>(std::vector<std::string>{
        std::string(TAVRI_SOURCE_DIR) + "/tools/firmware-sim/firmware-sim", "--cert",
        dir_ / "server.pem", "--key", dir_ / "server.key", "--releases", dir_ / "releases.json"});
    // firmware-sim: ready port=P control=C
    std::istringstream ready(child_->Line());
    // Words without "=" are skipped; "port=4001 control=4002" gives port the number 4001 and
    // control the string "4002".
    for (std::string word; ready >> word;) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      if (word.substr(0, eq) == "port") port = std::stoi(word.substr(eq + 1));
      if (word.substr(0, eq) == "control") control = word.substr(eq + 1);
    }
  }

  // The constructor carries on after a failed step, so this is where a failure shows.
  bool Ready() const { return made_ && port > 0 && !control.empty(); }
  std::string CAFile() const { return dir_ / "ca.pem"; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port); }

  std::string Control(const std::string& method, const std::string& path,
                      const std::string& body = "") const {
    std::string cmd = "curl -s -X " + method + " http://127.0.0.1:" + control + path;
    // The body sits between single quotes in a shell command, so it must not contain one itself.
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
    return Shell(cmd);
  }
  nlohmann::json ControlJson(const std::string& method, const std::string& path,
                             const std::string& body = "") const {
    // With exceptions turned off, a reply that is not JSON yields a discarded value instead of
    // throwing.
    return nlohmann::json::parse(Control(method, path, body), nullptr, false);
  }
  // Requests to one path, in arrival order ({method, path, query, headers, client}).
  std::vector<nlohmann::json> Requests(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : ControlJson("GET", "/requests")) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
  int Count(const std::string& path) const {
    const auto counts = ControlJson("GET", "/counts");
    return counts.contains(path) ? counts[path].get<int>() : 0;
  }

  int port = 0;
  std::string control;

 private:
  // Declared before child_ and so destroyed after it: the child's handle goes first, then the
  // directory holding its files.
  TempDir dir_;
  bool made_ = false;
  std::unique_ptr<Child> child_;
};

}  // namespace tavri::testing
