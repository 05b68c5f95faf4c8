// libFuzzer target; the checks live in the shared entry so that the corpus
// regression test runs exactly the same code.
#include <cstddef>
#include <cstdint>

#include "fuzz/wire_fuzz_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavri::fuzz::FuzzBinme({data, size});
  return 0;
}
