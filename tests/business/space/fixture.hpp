#pragma once
// A migrated database holding two space rows, with the space core bound to
// the second one, so reads and writes that ignore the application id show.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../support/events.hpp"
#include "../migrated_db.hpp"
#include "business/space/core.hpp"

namespace tavri::business::space::testing {

inline constexpr char kOtherApp[] = "0a000000-0000-4000-8000-00000000000a";
inline constexpr char kApp[] = "0b000000-0000-4000-8000-00000000000b";

class SpaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!db_.Open(&why))
      GTEST_SKIP() << "services not running (start scripts/services.sh): " << why;
    repo_ = std::make_unique<Repository>(db_.db(), &events_);
    // The other application's row comes first, as the first row read.
    ASSERT_FALSE(repo_->CreateID(kOtherApp));
    exec("UPDATE settings SET space_name = 'Other' WHERE application_id = $1", {kOtherApp});
    ASSERT_FALSE(repo_->CreateID(kApp));
    auto_bak_ = std::make_shared<AutoBak>();
    core_ = makeCore();
  }

  std::unique_ptr<Core> makeCore() {
    auto log = std::make_shared<toolkit::Logger>("space", toolkit::Level::Warn,
                                                 std::vector<std::shared_ptr<toolkit::Sink>>{});
    return std::make_unique<Core>(log, *repo_, auto_bak_, kApp);
  }

  void exec(const std::string& sql, const toolkit::database::Params& params = {}) {
    auto r = db_.db().Exec(sql, params);
    ASSERT_TRUE(r) << r.Err().Text();
  }
  std::string scalar(const std::string& sql, const toolkit::database::Params& params = {}) {
    auto r = db_.db().First(sql, params);
    EXPECT_TRUE(r) << r.Err().Text();
    return r ? (*r)[0].c_str() : "";
  }
  // The row's transaction id: it changes with every write of the row.
  std::string rowVersion() {
    return scalar("SELECT xmin::text FROM settings WHERE application_id = $1", {kApp});
  }
  std::string otherRow() {
    return scalar(
        "SELECT space_name || ' ' || recovery_settings::text FROM settings WHERE application_id "
        "= $1",
        {kOtherApp});
  }

  static UpdateAutoRecovery weekly() { return {true, 5, "weekly", "mon,sun", 0, "01:15"}; }

  tavri::testing::MigratedDb db_;
  tavri::testing::RecordingEvents events_;
  std::unique_ptr<Repository> repo_;
  std::shared_ptr<AutoBak> auto_bak_;
  std::unique_ptr<Core> core_;
};

}  // namespace tavri::business::space::testing
