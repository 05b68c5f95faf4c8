#include "toolkit/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tavri::toolkit {

std::string NewUUID() {
  // The generator is not thread-safe; one per thread, seeded from the OS.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace tavri::toolkit
