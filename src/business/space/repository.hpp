#pragma once
// The space settings table: one row per application.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "framework/event/event_sink.hpp"
#include "toolkit/database/executor.hpp"
#include "toolkit/error.hpp"

namespace tavri::business::space {

struct Settings {
  std::string application_id;
  std::string space_name;
  nlohmann::json recovery_settings;
};

class Repository {
 public:
  Repository(toolkit::database::Executor& db, framework::EventSink* events)
      : db_(db), events_(events) {}

  // Inserts a row with only the application id.
  Error CreateID(const std::string& application_id);
  // The first row, or ResourceNotFound.
  Result<Settings> Find();

 private:
  toolkit::database::Executor& db_;
  framework::EventSink* events_;
};

}  // namespace tavri::business::space
