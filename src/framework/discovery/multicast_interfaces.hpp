#pragma once
#include <functional>
#include <string>
#include <vector>

namespace tavri::framework::discovery {

struct NetInterface {
  std::string name;
  unsigned index = 0;
};

using InterfaceLister = std::function<std::vector<NetInterface>()>;

// Every interface that is up and multicast-capable; empty when the system
// cannot list them.
std::vector<NetInterface> MulticastInterfaces();

// "[lo eth0]"
std::string InterfaceNames(const std::vector<NetInterface>& interfaces);

}  // namespace tavri::framework::discovery
