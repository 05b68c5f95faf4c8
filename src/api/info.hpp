#pragma once
// Version and build information, liveness and readiness, and the diagnostic
// report written into support dumps.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/error.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/http/responses.hpp"

namespace tavri::api {

// The diagnostic report; the verbose form adds build details and diagnostics.
nlohmann::ordered_json Pull(bool verbose);
// Writes the verbose report as JSON to `path` (for the support dump).
Error SupportPrep(const std::string& path);

// One readiness check: a name and a function returning the failure, if any.
struct ReadinessCheck {
  std::string name;
  std::function<Error()> check;
};

class InfoHandlers {
 public:
  InfoHandlers(toolkit::http::RespLogger resp, std::vector<ReadinessCheck> checks)
      : resp_(std::move(resp)), checks_(std::move(checks)) {}

  void Info(toolkit::http::Context& ctx) const;
  void Livez(toolkit::http::Context& ctx) const;
  void Readyz(toolkit::http::Context& ctx) const;

 private:
  toolkit::http::RespLogger resp_;
  std::vector<ReadinessCheck> checks_;
};

}  // namespace tavri::api
