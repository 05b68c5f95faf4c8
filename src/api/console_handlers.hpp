#pragma once
// The endpoints the console core calls on the internal server: status,
// manifest, support dump, backup export and import, the cloud relay, and the
// health check.
#include <memory>
#include <string>

#include "framework/app/application.hpp"
#include "framework/backup/manager.hpp"
#include "framework/console/managers.hpp"
#include "toolkit/http/context.hpp"

namespace tavri::api {

class ConsoleHandlers {
 public:
  // Export and import go to the backup manager, which answers "no backup
  // service" until the recovery service is handed to it.
  ConsoleHandlers(framework::Application& app, framework::console::CloudAPIManager& cloud,
                  std::shared_ptr<framework::backup::Manager> backup);

  void GetStatus(toolkit::http::Context& ctx) const;
  void GetManifest(toolkit::http::Context& ctx) const;
  void GetSupportDumps(toolkit::http::Context& ctx) const;
  void Backup(toolkit::http::Context& ctx) const;
  void Restore(toolkit::http::Context& ctx) const;
  void CloudDM(toolkit::http::Context& ctx) const;
  void HealthCheck(toolkit::http::Context& ctx) const;

  // The routes, in table order, for the internal server.
  std::vector<framework::API> Routes(std::shared_ptr<ConsoleHandlers> self) const;

 private:
  // Only the console core on this machine may ask for files to be written.
  bool localCaller(toolkit::http::Context& ctx, const char* api) const;
  void transfer(toolkit::http::Context& ctx, bool restore) const;

  framework::Application& app_;
  framework::console::CloudAPIManager& cloud_;
  std::shared_ptr<framework::backup::Manager> backup_;
  std::shared_ptr<toolkit::Logger> log_;
};

// True when the User-Agent carries the console's product token on its own.
bool ConsoleUserAgent(std::string_view user_agent);

}  // namespace tavri::api
