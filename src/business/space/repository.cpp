#include "business/space/repository.hpp"

namespace tavri::business::space {

Error Repository::CreateID(const std::string& application_id) {
  auto rows = db_.Create("INSERT INTO settings (application_id) VALUES ($1)",
                         toolkit::database::MakeParams(application_id));
  return rows ? Error() : rows.Err();
}

Result<Settings> Repository::Find() {
  auto row = db_.First("SELECT application_id::text, space_name, recovery_settings::text FROM settings LIMIT 1");
  if (!row) return row.Err();
  Settings s;
  s.application_id = (*row)[0].c_str();
  s.space_name = (*row)[1].c_str();
  s.recovery_settings = nlohmann::json::parse((*row)[2].c_str(), nullptr, false);
  return s;
}

}  // namespace tavri::business::space
