#pragma once
// The console core's users, as the user-identification middleware sees them.
#include "framework/console/calls.hpp"
#include "framework/http/user.hpp"

namespace tavri::framework::console {

class VelmoUsers : public UserSource {
 public:
  explicit VelmoUsers(Calls& calls) : calls_(calls) {}
  Result<framework::User> GetUserById(const std::string& id) override;

 private:
  Calls& calls_;
};

}  // namespace tavri::framework::console
