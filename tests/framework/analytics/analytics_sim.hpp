/*
 * Starts analytics-sim as a child process, reads its three ports from the line it prints, and
 * builds every URL from them. Tests point the code under test at Base, then use curl on the
 * control port to script answers and read back requests. Script and requests live in the child, so
 * a test that counts per case calls Reset in between.
 */
#pragma once
// analytics-sim for a test: the trace and crash-report services on ports of
// their own, read back and scripted through the control listener.
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/pipe.hpp"

namespace tavri::testing {

class AnalyticsSim {
 public:
  // With a certificate and key, both listeners speak HTTPS.
  explicit AnalyticsSim(const std::string& cert = "", const std::string& key = "") {
    std::vector<std::string> argv{std::string(TAVRI_BINARY_DIR) +
                                  "/tools/analytics-sim/analytics-sim"};
    if (!cert.empty()) argv.insert(argv.end(), {"--tls-cert", cert, "--tls-key", key});
    child_ = std::make_unique<Child>(argv);
    // analytics-sim: ready dev=D prod=P control=C
    std::istringstream ready(child_->Line());
    // Words without an equals sign, such as "ready", are skipped.
    for (std::string word; ready >> word;) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string k = word.substr(0, eq), v = word.substr(eq + 1);
      if (k == "dev") dev = v;
      if (k == "prod") prod = v;
      if (k == "control") control = v;
    }
  }

  std::string Base(const std::string& listener, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + (listener == "dev" ? dev : prod);
  }
  std::string Control(const std::string& method, const std::string& path,
                      const std::string& body = "") const {
    std::string cmd = "curl -s -X " + method + " http://127.0.0.1:" + control + path;
    // The body is wrapped in single quotes for the shell, so it must not contain one.
    if (!body.empty()) cmd += " --data-binary '" + body + "'";
    return Shell(cmd);
  }
  nlohmann::json Requests() const {
    // With exceptions off, an unreadable answer becomes a discarded value instead of throwing.
    return nlohmann::json::parse(Control("GET", "/requests"), nullptr, false);
  }
  nlohmann::json Violations() const {
    return nlohmann::json::parse(Control("GET", "/violations"), nullptr, false);
  }
  void Script(const std::string& json) const { Control("PUT", "/script", json); }
  void Reset() const {
    Control("DELETE", "/script");
    Control("DELETE", "/requests");
  }

  std::string dev, prod, control;

 private:
  std::unique_ptr<Child> child_;
};

}  // namespace tavri::testing
