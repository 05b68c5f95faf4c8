// libFuzzer target for the multipart reader; the checks live in the shared
// entry so that the corpus regression test runs exactly the same code.
#include <cstddef>
#include <cstdint>

#include "fuzz/multipart_fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavri::fuzz::FuzzMultipart({data, size});
  return 0;
}
