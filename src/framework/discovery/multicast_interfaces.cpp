/*
 * Turns the system's address list into a list of interfaces sorted by index, and formats such a
 * list for messages.
 */
#include "framework/discovery/multicast_interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

namespace tavri::framework::discovery {

std::vector<NetInterface> MulticastInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  // getifaddrs yields one entry per address; an interface counts once.
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_MULTICAST) == 0) continue;
    // Copied, because ifa_name belongs to the list that freeifaddrs releases.
    const std::string name = it->ifa_name;
    if (std::any_of(out.begin(), out.end(),
                    [&](const NetInterface& i) { return i.name == name; })) {
      continue;
    }
    // Index 0 means the name could not be resolved, for instance because the interface has gone
    // since the listing; it is then skipped.
    const unsigned index = if_nametoindex(it->ifa_name);
    if (index != 0) out.push_back({name, index});
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end(),
            [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

std::string InterfaceNames(const std::vector<NetInterface>& interfaces) {
  // An empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    if (i) out += ' ';
    out += interfaces[i].name;
  }
  out += ']';
  return out;
}

}  // namespace tavri::framework::discovery
