/*
 * Opens the multicast socket by binding it to an address derived from the group and joining the
 * group on a list of interfaces taken afresh at each open, so an interface that comes up later can
 * be joined at the next reset.
 */
#include "framework/discovery/multicast_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tavri::framework::discovery {

namespace {

// The address masked with its classful default mask; class D (multicast) has
// none, which leaves every local address.
std::array<std::uint8_t, 4> classfulNetwork(std::array<std::uint8_t, 4> ip) {
  // The first byte decides: 127 keeps one byte, 191 two, 223 three, and the default group's 233
  // falls through to 0.0.0.0.
  if (ip[0] < 128) return {ip[0], 0, 0, 0};
  if (ip[0] < 192) return {ip[0], ip[1], 0, 0};
  if (ip[0] < 224) return {ip[0], ip[1], ip[2], 0};
  return {0, 0, 0, 0};
}

}  // namespace

MulticastListener::MulticastListener(toolkit::net::Runtime& runtime,
                                     std::shared_ptr<toolkit::Logger> log, Trigger trigger,
                                     InterfaceLister interfaces, wire::discovery::UdpAddress group)
    : UdpListener(runtime, std::move(log), std::move(trigger), "multicast", "MulticastListener"),
      interfaces_(interfaces ? std::move(interfaces) : InterfaceLister(MulticastInterfaces)),
      group_(group),
      wildcard_addr_{classfulNetwork(group.ip), group.port} {}

Result<int> MulticastListener::open() {
  return join(interfaces_());
}

Result<int> MulticastListener::join(std::vector<NetInterface> interfaces) {
  auto fd = listenUDP(wildcard_addr_.ip, wildcard_addr_.port);
  if (!fd) return fd.Err();
  if (interfaces.empty()) interfaces = interfaces_();

  std::size_t failed = 0;
  for (const NetInterface& ifi : interfaces) {
    ip_mreqn req{};
    std::memcpy(&req.imr_multiaddr.s_addr, group_.ip.data(), 4);
    // The interface is chosen by index, so none of its local addresses is needed.
    req.imr_ifindex = static_cast<int>(ifi.index);
    if (::setsockopt(*fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) ++failed;
  }
  // One successful join is enough: with three interfaces, two failures still return the socket. An
  // empty list gives 0 == 0 and fails too, with "[]" in the message.
  if (failed == interfaces.size()) {
    ::close(*fd);
    return Errorf("udp4: failed to join any of these interfaces: {}", InterfaceNames(interfaces));
  }
  return fd;
}

}  // namespace tavri::framework::discovery
