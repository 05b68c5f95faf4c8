#pragma once
// console-sim for a test: started on ports of its own (or given ones, to
// restart it in place), driven through its control API with curl.
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture.hpp"
#include "support/pipe.hpp"

namespace tavri::testing {

class ConsoleSim {
 public:
  explicit ConsoleSim(const std::string& ports = "--port 0 --grpc-port 0 --control-port 0") { start(ports); }

  void Restart() {
    child_.reset();
    start("--port " + port + " --grpc-port " + grpc + " --control-port " + control);
  }
  void Stop() { child_.reset(); }

  // A control call; the answer's body.
  std::string Control(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::string cmd = "curl -s -X " + method + " http://127.0.0.1:" + control + path;
    if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
    return Shell(cmd);
  }
  nlohmann::json ControlJson(const std::string& method, const std::string& path, const std::string& body = "") const {
    return nlohmann::json::parse(Control(method, path, body), nullptr, false);
  }
  // The bodies of the IPC requests received with this action, in order.
  std::vector<nlohmann::json> Requests(const std::string& action) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : ControlJson("GET", "/requests")) {
      if (r["action"] == action) out.push_back(r["body"]);
    }
    return out;
  }

  std::string port, grpc, control;

 private:
  void start(const std::string& ports) {
    std::vector<std::string> argv{std::string(TAVRI_BINARY_DIR) + "/tools/console-sim/console-sim"};
    std::istringstream in(ports);
    for (std::string w; in >> w;) argv.push_back(w);
    child_ = std::make_unique<Child>(argv);
    // console-sim: ready port=P grpc=G control=C
    std::istringstream ready(child_->Line());
    for (std::string word; ready >> word;) {
      const auto eq = word.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
      if (key == "port") port = value;
      if (key == "grpc") grpc = value;
      if (key == "control") control = value;
    }
  }

  std::unique_ptr<Child> child_;
};

}  // namespace tavri::testing
