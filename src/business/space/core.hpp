#pragma once
// The space core: the site's name and its automatic backup schedule, for the
// space API and the backup service. Updates run one at a time (load, compare,
// write, hand-over), so the last row written is the last schedule handed to
// the backup service.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "business/space/auto_bak.hpp"
#include "business/space/repository.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::space {

// A requested backup schedule, without its cron expression.
struct UpdateAutoRecovery {
  bool Enabled = false;
  int MaxAmt = 0;
  std::string Repeat;
  std::string Days;
  int Date = 0;
  std::string Time;
};

// What a PATCH may change; an absent member is left as stored.
struct UpdateSpace {
  std::optional<std::string> SpaceName;
  std::optional<UpdateAutoRecovery> Recovery;  // `recovery_settings`
};

// True when `text` holds nothing but white space.
bool IsBlank(std::string_view text);

class Core {
 public:
  // `auto_bak` is shared with the backup service's watcher.
  Core(std::shared_ptr<toolkit::Logger> log, Repository& repo, std::shared_ptr<AutoBak> auto_bak,
       std::string application_id)
      : log_(std::move(log)),
        repo_(repo),
        auto_bak_(std::move(auto_bak)),
        application_id_(std::move(application_id)) {}

  // The space of this application.
  Result<Settings> Find();
  // Sets the name while none is set. A set name is ErrNameAlreadySet, with
  // the text "space name already set as <name>".
  Error CreateName(const std::string& name);
  // Changes name and schedule; a request that changes nothing writes,
  // broadcasts and hands over nothing and returns the stored row.
  Result<Settings> Update(const UpdateSpace& update);

  static Error Validate(const UpdateAutoRecovery& r);
  static Result<std::string> GenerateCronExpression(const UpdateAutoRecovery& r);

  const std::shared_ptr<AutoBak>& Schedule() const { return auto_bak_; }
  const std::string& ApplicationID() const { return application_id_; }

 private:
  std::shared_ptr<toolkit::Logger> log_;
  Repository& repo_;
  std::shared_ptr<AutoBak> auto_bak_;
  std::string application_id_;
  std::mutex update_mu_;  // serialises CreateName and Update
};

}  // namespace tavri::business::space
