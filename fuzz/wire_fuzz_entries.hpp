#pragma once
// One entry per byte parser, shared by the libFuzzer targets and the corpus
// regression test. Each entry exercises every reader of what it decoded and
// checks the encode/decode round trip; a broken property aborts.
#include <cstdint>
#include <span>
#include <string_view>

namespace tavri::fuzz {

using Input = std::span<const std::uint8_t>;

void FuzzDiscovery(Input data);
void FuzzBinme(Input data);
void FuzzDcpv4(Input data);
void FuzzFirmwareVersion(Input data);

// The entry for a corpus directory name (discovery, binme, dcpv4,
// firmware_version); nullptr for another name.
using Entry = void (*)(Input);
Entry EntryFor(std::string_view target);

}  // namespace tavri::fuzz
