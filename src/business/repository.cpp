#include "business/repository.hpp"

namespace tavri::business {

Result<std::unique_ptr<Repository>> Repository::New(toolkit::database::Service& service, framework::EventSink* events) {
  auto db = service.Instance();
  // The fixed text callers match; the cause stays comparable with Is().
  if (!db) return Error::Wrapped("can not get pg connection instance", db.Err());
  return std::unique_ptr<Repository>(new Repository(service, *db, events));
}

}  // namespace tavri::business
