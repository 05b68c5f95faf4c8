#include "sim_device.hpp"

#include "framework/discovery/udp_endpoint.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cstring>
#include <mutex>

namespace tavri::tools {

namespace asio = boost::asio;
using asio::ip::udp;
using wire::discovery::Buffer;
using wire::discovery::UdpAddress;

namespace {

// A longer datagram is cut to this size before it is parsed.
constexpr std::size_t kReadSize = 1024;

Buffer textValue(const std::string& s) {
  return Buffer(s.begin(), s.end());
}

// Writes the lowest byte last: an int32 of 300 (0x12c) becomes 00 00 01 2c. The length on the wire
// is sizeof(T), so callers cast to the exact width they want to send.
template <class T>
Buffer bigEndian(T v) {
  Buffer out(sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[sizeof(T) - 1 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  }
  return out;
}

// The 16 bytes of a canonical UUID text; empty when it is none.
Buffer uuidBytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    hex.push_back(c);
  }
  // 32 digits in 36 characters leave room for exactly four dashes.
  if (hex.size() != 32 || text.size() != 36) return {};
  Buffer out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// "aa03" becomes the two bytes aa 03. The text must be hex digits, since std::stoul throws on a
// pair that does not start with one; a last odd digit is dropped.
Buffer hexValue(const std::string& hex) {
  Buffer out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

bool IsLoopback(const std::array<std::uint8_t, 4>& ip) {
  return ip[0] == 127;
}

SimDeviceProfile SimDeviceProfile::Numbered(unsigned i, unsigned first) {
  static const char* kSystemIds[] = {"aa03", "aa04", "aa05"};
  SimDeviceProfile p;
  // Locally administered addresses: they cannot clash with real hardware.
  p.mac.bytes = {0x02,
                 0x7a,
                 0x76,
                 0x00,
                 static_cast<std::uint8_t>((i + 1) >> 8),
                 static_cast<std::uint8_t>((i + 1) & 0xff)};
  // Past 127.0.0.255 the numbering goes on in the third byte (127.0.1.0, ...):
  // every address of 127.0.0.0/8 is the loopback interface's.
  const unsigned n = first + i;
  p.ip = {127, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xff)};
  p.system_id = kSystemIds[i % 3];
  // Parity picks the platform and i % 3 the system id, so any six devices in a row cover all six
  // pairings.
  const bool port = i % 2 == 1;
  p.platform = port ? "TPL-PORT" : "FEN";
  p.model = port ? "Tavri Streaming Port" : "Tavri Amplifier";
  p.firmware = port ? "v4.1.13" : "4.0.9-0";
  p.hostname = fmt::format("{}-{:02x}{:02x}", port ? "tavri-port" : "tavri-amp", p.mac.bytes[4],
                           p.mac.bytes[5]);
  return p;
}

// Must be owned by a shared_ptr: start() calls shared_from_this(), and each pending handler holds
// a reference. The sockets and buffers therefore outlive the SimDevice until the last handler has
// returned.
struct SimDevice::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, SimDeviceProfile profile, SimNetwork net, SimLog log,
       SimAdoptionSource adoption)
      : profile(std::move(profile)),
        net(net),
        log(std::move(log)),
        adoption(std::move(adoption)),
        reply(io),
        group(io),
        beacon(io),
        started(std::chrono::system_clock::now()) {}

  // One receive loop per socket; each owns its buffer and sender.
  struct Reader {
    explicit Reader(udp::socket* s) : socket(s) {}
    // Not owned: points at a socket of the Impl, which the handler keeps alive along with this
    // reader.
    udp::socket* socket;
    std::array<std::uint8_t, kReadSize> buffer{};
    udp::endpoint from;
  };

  // Takes no lock: apart from the adoption source, it reads only fields that are not changed after
  // construction. It sends nothing and needs no open socket.
  Result<Buffer> announcement(std::uint8_t cmd) const {
    using namespace wire::discovery;
    const auto now = std::chrono::system_clock::now();
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
    const auto start_time =
        std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
    Buffer mac(profile.mac.bytes.begin(), profile.mac.bytes.end());
    Buffer mac_ip = mac;
    mac_ip.insert(mac_ip.end(), profile.ip.begin(), profile.ip.end());
    // The hardware GUID: stable per MAC.
    Buffer guid(16);
    // The six MAC bytes repeat while the mask grows by one each step, so the rounds differ: for a
    // MAC starting with 02, byte 0 is 02 ^ 5a = 58 and byte 6 is 02 ^ 60 = 62.
    for (std::size_t i = 0; i < guid.size(); ++i)
      guid[i] = static_cast<std::uint8_t>(mac[i % 6] ^ (0x5a + i));

    Message msg(cmd == kCmdBeacon ? kVersionV2 : kVersionV1, cmd);
    msg.Set(kTypeMac, mac);
    msg.Set(kTypeMacIP, mac_ip);
    msg.Set(kTypeFW, textValue(profile.firmware));
    msg.Set(kTypeUpTime, bigEndian(static_cast<std::int32_t>(uptime)));
    msg.Set(kTypeHostName, textValue(profile.hostname));
    msg.Set(kTypePlatform, textValue(profile.platform));
    msg.Set(kTypeSystemID, hexValue(profile.system_id));
    msg.Set(kTypeModel, textValue(profile.model));
    // Asked once per message, so the adopted flag and the controller id come from the same answer.
    // Without a source the profile decides and the id is empty.
    const SimAdoption now_adopted =
        adoption ? adoption() : SimAdoption{profile.adopted, std::string()};
    msg.Set(kTypeAdopted, Buffer{static_cast<std::uint8_t>(now_adopted.adopted ? 2 : 1)});
    // The controller id is left out unless the device is adopted and the id parses as a UUID.
    if (Buffer id = uuidBytes(now_adopted.controller_id); now_adopted.adopted && !id.empty()) {
      msg.Set(kTypeControllerID, id);
    }
    msg.Set(kTypeHwType, guid);
    msg.Set(kTypeDefaultCredentials, Buffer{1});
    msg.Set(kTypeStartTime, bigEndian(static_cast<std::int64_t>(start_time)));
    return msg.Pack();
  }

  // Each step runs only if the one before it succeeded, so ec holds the first error. Both reuse
  // options must be set before bind(): all devices bind the same group address and port, and the
  // second one would otherwise fail.
  Error open(udp::socket& socket, const UdpAddress& at) {
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.set_option(udp::socket::reuse_address(true), ec);
    const int one = 1;
    if (!ec &&
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    }
    if (!ec) socket.bind(framework::discovery::ToEndpoint(at), ec);
    if (ec) return Errorf("bind {}: {}", at.String(), Error::New(ec.message()));
    return Error();
  }

  // Both addresses are checked before a socket is opened. After a later error, the sockets already
  // open stay open until stop() or destruction.
  Error start() {
    if (!IsLoopback(profile.ip)) {
      return Errorf("refusing address {}: devices stay in 127.0.0.0/8",
                    wire::discovery::IPv4Address{profile.ip}.String());
    }
    if (!IsLoopback(net.beacon_to.ip)) {
      return Errorf("refusing beacon destination {}: devices stay in 127.0.0.0/8",
                    net.beacon_to.String());
    }
    const UdpAddress self{profile.ip, net.port};
    if (Error err = open(reply, self)) return err;
    // Requests to the group reach only sockets bound to the group (or the
    // wildcard); joining through the device's own address keeps the
    // membership on the loopback interface.
    if (Error err = open(group, net.group)) return err;
    // The interface index stays zero, which leaves the choice of interface to imr_address.
    ip_mreqn req{};
    std::memcpy(&req.imr_multiaddr.s_addr, net.group.ip.data(), 4);
    std::memcpy(&req.imr_address.s_addr, profile.ip.data(), 4);
    if (::setsockopt(group.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
      return Errorf("join {} on {}: {}", net.group.String(), self.String(), std::strerror(errno));
    }
    auto self_ptr = shared_from_this();
    read(self_ptr, std::make_shared<Reader>(&reply));
    read(self_ptr, std::make_shared<Reader>(&group));
    // The first beacon goes out right here, on the caller's thread; the period only spaces the
    // ones that follow.
    if (net.beacon_period.count() > 0) sendBeacon(self_ptr);
    return Error();
  }

  void read(std::shared_ptr<Impl> self, std::shared_ptr<Reader> r) {
    // Without the lock, stop() could close the socket between the check and the new receive.
    std::lock_guard lock(mu);
    if (stopped) return;
    r->socket->async_receive_from(
        asio::buffer(r->buffer), r->from, [self, r](boost::system::error_code ec, std::size_t n) {
          // Any error ends this loop for good, including the abort that close() causes in stop().
          if (ec) return;
          self->onDatagram(std::span(r->buffer.data(), n), framework::discovery::ToAddress(r->from));
          // Rearmed only after the datagram is handled, because the next receive overwrites the
          // same buffer and sender.
          self->read(self, r);
        });
  }

  void onDatagram(std::span<const std::uint8_t> bytes, const UdpAddress& from) {
    auto msg = wire::discovery::ParseMessage(bytes, from);
    if (!msg || !msg->IsDiscoveryRequest()) return;
    // Checked after parsing, so only real discovery requests are logged as ignored.
    if (!IsLoopback(from.ip)) {
      say(fmt::format("ignoring request from {}: answers stay in 127.0.0.0/8", from.String()));
      return;
    }
    send(wire::discovery::kCmdDiscovery, from);
  }

  void send(std::uint8_t cmd, const UdpAddress& to) {
    if (!IsLoopback(to.ip)) return;  // checked by the callers; kept as the last guard
    // Built before mu is taken, so the adoption source runs without the lock.
    auto bytes = announcement(cmd);
    if (!bytes) {
      say(fmt::format("encoding: {}", bytes.Err()));
      return;
    }
    std::lock_guard lock(mu);
    if (stopped) return;
    boost::system::error_code ec;
    reply.send_to(asio::buffer(*bytes), framework::discovery::ToEndpoint(to), 0, ec);
    // A failed send is logged and otherwise ignored, so beacons go on. The log callback runs with
    // mu held here and must not call Stop().
    if (ec) say(fmt::format("send to {}: {}", to.String(), ec.message()));
  }

  void sendBeacon(std::shared_ptr<Impl> self) {
    send(wire::discovery::kCmdBeacon, net.beacon_to);
    std::lock_guard lock(mu);
    // cancel() cannot recall a handler that is already queued. Such a handler still gets here, and
    // this check keeps it from arming the timer again.
    if (stopped) return;
    beacon.expires_after(net.beacon_period);
    beacon.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->sendBeacon(self);
    });
  }

  // May be called again, as the destructor does after an explicit Stop(). It does not wait for
  // handlers: those pending finish with an error and let go of the Impl.
  void stop() {
    std::lock_guard lock(mu);
    stopped = true;
    boost::system::error_code ec;
    beacon.cancel();
    reply.close(ec);
    group.close(ec);
  }

  void say(const std::string& text) const {
    if (log) log(fmt::format("{} ({}): {}", profile.hostname, profile.mac.String(), text));
  }

  SimDeviceProfile profile;
  SimNetwork net;
  SimLog log;
  SimAdoptionSource adoption;
  std::mutex mu;  // the sockets and the timer, between the I/O threads and Stop
  bool stopped = false;
  // Bound to the device's own address: takes direct requests and sends all answers and beacons.
  udp::socket reply;
  // Only receives; a request that arrives here is answered through `reply`.
  udp::socket group;
  asio::steady_timer beacon;
  // Wall clock, because the start time itself is announced as seconds since the epoch, next to the
  // uptime counted from it.
  std::chrono::system_clock::time_point started;
};

SimDevice::SimDevice(toolkit::net::Runtime& runtime, SimDeviceProfile profile, SimNetwork net,
                     SimLog log, SimAdoptionSource adoption)
    : impl_(std::make_shared<Impl>(runtime.Io(), std::move(profile), net, std::move(log),
                                   std::move(adoption))) {}

SimDevice::~SimDevice() {
  Stop();
}

Error SimDevice::Start() {
  return impl_->start();
}

void SimDevice::Stop() {
  impl_->stop();
}

Result<Buffer> SimDevice::Announcement(std::uint8_t cmd) const {
  return impl_->announcement(cmd);
}

}  // namespace tavri::tools
