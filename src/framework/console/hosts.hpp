#pragma once
// The console's own IPv4 addresses, and the order in which adoption offers
// them to a device: addresses on the device's network first.
#include <cstddef>
#include <string>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::framework::console {

// One address of an interface, with its mask, both dotted IPv4 texts.
struct Host {
  std::string ip;
  std::string mask;
  bool operator==(const Host&) const = default;
};

// Every non-loopback IPv4 address (IPv4-mapped IPv6 ones included) of every
// interface; an error when the interfaces cannot be listed.
Result<std::vector<Host>> GetHosts();

// The hosts' addresses whose network contains target first, then the others,
// each group in the given order, cut to at most max.
std::vector<std::string> GetHostIPs(std::size_t max, const std::vector<Host>& hosts, const std::string& target);

}  // namespace tavri::framework::console
