#pragma once
// The analytics core: the usage statistics as the API shows them, each read
// folding the elapsed time first.
#include <string>

#include "business/analytics/accountant.hpp"
#include "business/analytics/repository.hpp"
#include "business/device/repository.hpp"
#include "toolkit/error.hpp"

namespace tavri::business::analytics {

class Core {
 public:
  Core(device::Repo& devices, Accountant& accountant)
      : devices_(devices), accountant_(accountant) {}

  // AggregateUseAPI, after folding every stored device.
  Result<Json> GetAggregate();
  // DevUseAPI of one device after folding it; device::ErrNotFound when the
  // device is not stored, ErrNotFound (wrapped) when it has no statistics row.
  Result<Json> FindByDeviceID(const std::string& id);

 private:
  device::Repo& devices_;
  Accountant& accountant_;
};

}  // namespace tavri::business::analytics
