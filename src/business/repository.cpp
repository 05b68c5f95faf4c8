#include "business/repository.hpp"

namespace tavri::business {

Result<std::unique_ptr<Repository>> Repository::New(
    toolkit::database::Service& service, framework::EventSink* events,
    framework::console::VelmoDevList* devlist, std::shared_ptr<const device::PasswordSealer> sealer) {
  auto db = service.Instance();
  // The fixed text callers match; the cause stays comparable with Is().
  if (!db) return Error::Wrapped("can not get pg connection instance", db.Err());
  return std::unique_ptr<Repository>(new Repository(service, *db, events, devlist, std::move(sealer)));
}

}  // namespace tavri::business
