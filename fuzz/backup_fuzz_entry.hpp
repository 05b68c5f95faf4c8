#pragma once
// The backup decoder's fuzz entry, shared by the libFuzzer target and the
// corpus regression test.
#include <cstdint>
#include <span>

namespace tavri::fuzz {

// The input is a backup file as a restore reads it. Whatever it decodes to
// must hold what a restore relies on (MACs unique and normalised, group
// members among the devices, settings within the schedule rules), and the
// devices written back by the backup writer must read back the same. A
// broken property aborts.
void FuzzBackup(std::span<const std::uint8_t> data);

}  // namespace tavri::fuzz
