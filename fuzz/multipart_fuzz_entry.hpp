#pragma once
// The multipart reader's fuzz entry, shared by the libFuzzer target and the
// corpus regression test.
#include <cstdint>
#include <span>

namespace tavri::fuzz {

// The input's first line is a Content-Type value, the rest a body. The parts
// read must not depend on how the body arrives: whole, one byte at a time,
// or in odd pieces read into odd buffers. A broken property aborts.
void FuzzMultipart(std::span<const std::uint8_t> data);

}  // namespace tavri::fuzz
