#pragma once
#include <map>
#include <string>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::framework {

// A console user, as the console core describes it.
struct User {
  bool is_owner = false;
  bool is_super_admin = false;
  std::map<std::string, std::vector<std::string>> permissions;
  std::vector<std::string> scopes;
  std::string sso_uuid;
  std::string unique_id;
};

// Looks users up by id (the console core client).
class UserSource {
 public:
  virtual ~UserSource() = default;
  virtual Result<User> GetUserById(const std::string& id) = 0;
};

}  // namespace tavri::framework
