#pragma once
// The control API for tests and for a person: plain HTTP/JSON on loopback to
// read every device's state, script misbehaviour, trigger reports and wait
// for what the devices did. Routes are listed in README.md.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_device.hpp"
#include "http_server.hpp"
#include "journal.hpp"

namespace tavri::tools::device_sim {

class ControlServer {
 public:
  ControlServer(boost::asio::io_context& io, std::vector<std::shared_ptr<AudioDevice>> devices,
                Journal& journal);
  Error Listen(const std::string& host, std::uint16_t port) { return server_.Listen(host, port); }
  std::uint16_t Port() const { return server_.Port(); }
  void Close() { server_.Close(); }

 private:
  void route(const HttpRequest& request, Respond respond);
  void deviceRoute(AudioDevice& device, const std::string& rest, const HttpRequest& request,
                   const Json& body, Respond& respond);
  std::shared_ptr<AudioDevice> find(const std::string& mac) const;

  std::vector<std::shared_ptr<AudioDevice>> devices_;
  Journal& journal_;
  HttpServer server_;
};

// A MAC in any common spelling as 12 upper-case hex digits; empty when invalid.
std::string NormalizeMac(const std::string& text);

}  // namespace tavri::tools::device_sim
