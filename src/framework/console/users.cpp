/*
 * Looks a user up through the console calls and copies six fields into the framework's user
 * record; a failed lookup returns its error unchanged.
 */
#include "framework/console/users.hpp"

namespace tavri::framework::console {

Result<framework::User> VelmoUsers::GetUserById(const std::string& id) {
  auto got = calls_.GetUserById(id);
  if (!got) return got.Err();
  const User& u = got.Value();
  framework::User out;
  out.is_owner = u.IsOwner;
  out.is_super_admin = u.IsSuperAdmin;
  out.permissions = u.Permissions;
  out.scopes = u.Scopes;
  out.sso_uuid = u.SsoUUID;
  out.unique_id = u.UniqueID;
  return out;
}

}  // namespace tavri::framework::console
