/*
 * Lists the machine's IPv4 addresses with their masks and orders them for a given target. GetHosts
 * reads them from the system's interface list; GetHostIPs works purely on the texts it is given
 * and parses them back to numbers to compare networks.
 */
#include "framework/console/hosts.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace tavri::framework::console {
namespace {

std::string dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// An IPv4 address (or IPv4-mapped IPv6 address) of a socket address.
std::optional<in_addr> ipv4Of(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  if (sa->sa_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return std::nullopt;
    in_addr a{};
    // A mapped address carries its IPv4 part in bytes 12 to 15, already in network order, so a
    // plain copy is enough.
    std::memcpy(&a, a6.s6_addr + 12, 4);
    return a;
  }
  return std::nullopt;
}

// The IPv4 mask; for an IPv6 mask its last four bytes, which cover the mapped address.
std::optional<in_addr> maskOf(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  if (sa->sa_family == AF_INET6) {
    in_addr a{};
    std::memcpy(&a, reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr + 12, 4);
    return a;
  }
  return std::nullopt;
}

// Gives host byte order. Anything but a dotted IPv4 text, such as a host name or an IPv6 address,
// yields nullopt.
std::optional<std::uint32_t> parseV4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

}  // namespace

Result<std::vector<Host>> GetHosts() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Errorf("list interfaces: {}", std::strerror(errno));
  std::vector<Host> out;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    const auto ip = ipv4Of(ifa->ifa_addr);
    const auto mask = maskOf(ifa->ifa_netmask);
    // Interfaces without a readable address are skipped.
    if (!ip || !mask) continue;
    // The top byte decides, so all of 127/8 is left out, whatever the interface is called.
    if ((ntohl(ip->s_addr) >> 24) == 127) continue;
    out.push_back(Host{dotted(*ip), dotted(*mask)});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> GetHostIPs(std::size_t max, const std::vector<Host>& hosts, const std::string& target) {
  const auto t = parseV4(target);
  std::vector<std::string> same, others;
  for (const auto& h : hosts) {
    const auto ip = parseV4(h.ip), mask = parseV4(h.mask);
    // Both sides are cut with the host's own mask: under a /24 mask, addresses ending in 5 and 77
    // match if their first three bytes agree. With an unreadable target no host matches, and the
    // given order stays.
    if (t && ip && mask && (*ip & *mask) == (*t & *mask)) {
      same.push_back(h.ip);
    } else {
      others.push_back(h.ip);
    }
  }
  same.insert(same.end(), others.begin(), others.end());
  // Cut only after joining, so the addresses on the target's network are the last to be lost.
  if (same.size() > max) same.resize(max);
  return same;
}

}  // namespace tavri::framework::console
