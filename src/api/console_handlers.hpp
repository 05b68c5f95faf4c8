#pragma once
// The endpoints the console core calls on the internal server: status,
// manifest, support dump, backup export and import, the cloud relay, and the
// health check.
#include <memory>
#include <string>

#include "framework/app/application.hpp"
#include "framework/console/managers.hpp"
#include "toolkit/http/context.hpp"

namespace tavri::api {

// Export and import of the configuration; filled by the recovery service.
class BackupService {
 public:
  struct Option {
    std::string dir;
    bool with_full_data = false;
  };
  virtual ~BackupService() = default;
  virtual Error Backup(const Option& option) = 0;
  virtual Error Restore(const Option& option) = 0;
};

class ConsoleHandlers {
 public:
  // backup may be null: export and import then answer 500 "no backup service".
  ConsoleHandlers(framework::Application& app, framework::console::CloudAPIManager& cloud,
                  std::shared_ptr<BackupService> backup);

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
  std::shared_ptr<BackupService> backup_;
  std::shared_ptr<toolkit::Logger> log_;
};

// True when the User-Agent carries the console's product token on its own.
bool ConsoleUserAgent(std::string_view user_agent);

}  // namespace tavri::api
