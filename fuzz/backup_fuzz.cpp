// libFuzzer target for the backup decoder; the checks live in the shared
// entry so that the corpus regression test runs exactly the same code.
#include <cstddef>
#include <cstdint>

#include "fuzz/backup_fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavri::fuzz::FuzzBackup({data, size});
  return 0;
}
