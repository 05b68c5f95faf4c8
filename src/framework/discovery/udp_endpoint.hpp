#pragma once
// Conversions between the discovery format's address and Asio's endpoint;
// include only from .cpp files that use Asio already.
#include <boost/asio/ip/udp.hpp>

#include "wire/discovery_message.hpp"

namespace tavri::framework::discovery {

inline wire::discovery::UdpAddress ToAddress(const boost::asio::ip::udp::endpoint& ep) {
  wire::discovery::UdpAddress out;
  if (ep.address().is_v4()) out.ip = ep.address().to_v4().to_bytes();
  out.port = ep.port();
  return out;
}

inline boost::asio::ip::udp::endpoint ToEndpoint(const wire::discovery::UdpAddress& a) {
  return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(a.ip), a.port);
}

}  // namespace tavri::framework::discovery
