/*
 * Opens a socket, reads datagrams in a loop, decodes them and hands the results to the trigger.
 * Listen resets through the closer, which calls the subclass's open() and adopts the descriptor;
 * receive and received then alternate until a read fails, and finish closes the socket and
 * reports. The closer's mutex is taken first and Impl's socket mutex inside it, so code holding
 * the socket mutex must not call the closer. Handlers share ownership of Impl and can therefore
 * complete after the listener object is gone.
 */
#include "framework/discovery/udp_listener.hpp"

#include "framework/discovery/udp_endpoint.hpp"
#include "toolkit/fault.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace tavri::framework::discovery {

namespace asio = boost::asio;
using asio::ip::udp;
using wire::discovery::UdpAddress;

namespace {

// Longer datagrams are cut here and then fail the length check of the decoder.
constexpr std::size_t kReadSize = 1024;

// Call this before anything else can overwrite errno.
Error errnoError(std::string_view step) {
  return Errorf("{}: {}", step, std::strerror(errno));
}

}  // namespace

struct UdpListener::Impl {
  // `log` is copied into its member before it is moved into `lines`; this relies on the order in
  // which the members are declared.
  Impl(asio::io_context& io, std::shared_ptr<toolkit::Logger> log, Trigger trigger, std::string tag,
       std::string kind)
      : io(io),
        socket(io),
        log(log),
        lines(std::move(log)),
        trigger(std::move(trigger)),
        tag(std::move(tag)),
        kind(std::move(kind)) {}

  // One run of Listen: its buffer, the sender of the last datagram and who to tell at the end.
  struct Run {
    std::array<std::uint8_t, kReadSize> buffer{};
    udp::endpoint from;
    std::function<void(Error)> done;
  };

  Error closeSocket() {
    std::lock_guard lock(mu);
    const std::string text = "failed to close " + kind + " socket";
    if (!socket.is_open()) return Errorf("{}: {}", text, wire::discovery::ErrEmpty);
    boost::system::error_code ec;
    // Closing makes a pending receive complete with an error, which is how ForceClose ends a
    // running Listen.
    socket.close(ec);
    if (ec) return Errorf("{}: {}", text, Error::New(ec.message()));
    return Error();
  }

  // Owns fd from the call on: the socket holds it on success, and it is closed on failure.
  Error adopt(int fd) {
    std::lock_guard lock(mu);
    boost::system::error_code ec;
    // assign fails on a socket that is already open, so the old one goes first; an error from this
    // close is overwritten by the assign.
    if (socket.is_open()) socket.close(ec);
    socket.assign(udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Errorf("adopting socket: {}", Error::New(ec.message()));
    }
    return Error();
  }

  void receive(std::shared_ptr<Impl> self, std::shared_ptr<Run> run) {
    std::lock_guard lock(mu);
    if (!socket.is_open()) {
      // Posted rather than called: finish takes the closer's mutex and, through closeSocket, the
      // socket mutex still held here, so a direct call would deadlock.
      asio::post(io, [self, run] {
        self->finish(run, asio::error::make_error_code(asio::error::bad_descriptor));
      });
      return;
    }
    // The handler holds `run`, which keeps the buffer and the sender's endpoint alive during the
    // read. The next read starts only after this datagram is handled, so one buffer is enough.
    socket.async_receive_from(asio::buffer(run->buffer), run->from,
                              [self, run](boost::system::error_code ec, std::size_t n) {
                                self->received(self, run, ec, n);
                              });
  }

  void received(std::shared_ptr<Impl> self, std::shared_ptr<Run> run, boost::system::error_code ec,
                std::size_t n) {
    if (ec) {
      finish(run, ec);
      return;
    }
    // An empty datagram is valid in UDP and is no sign of a disconnect; it is skipped and the loop
    // goes on.
    if (n > 0) {
      // A fault on one datagram must not end the listening.
      toolkit::Guard(log, "discovery receive", [&] {
        auto msg = wire::discovery::ParseMessage(std::span(run->buffer.data(), n), ToAddress(run->from));
        if (!msg) {
          lines.Printf("[{}] onReceived: decode failed, {}", tag, msg.Err());
        } else if (trigger) {
          trigger(std::move(msg).Value(), tag);
        }
      });
    }
    receive(std::move(self), std::move(run));
  }

  void finish(const std::shared_ptr<Run>& run, boost::system::error_code ec) {
    // Closed before `done` runs, because `done` may lead to a new Reset, and a later close would
    // shut the socket that it opened.
    closer->ForceClose();
    if (run->done) {
      run->done(Errorf("[{}] failed to read data from socket: {}", tag, Error::New(ec.message())));
    }
  }

  asio::io_context& io;
  mutable std::mutex mu;  // the socket, between the receive loop, Reset, sends and closes
  udp::socket socket;
  std::shared_ptr<toolkit::Logger> log;
  LineLogger lines;
  Trigger trigger;
  std::string tag;
  std::string kind;
  std::unique_ptr<Closer> closer;
};

UdpListener::UdpListener(toolkit::net::Runtime& runtime, std::shared_ptr<toolkit::Logger> log,
                         Trigger trigger, std::string tag, std::string kind)
    : impl_(std::make_shared<Impl>(runtime.Io(), std::move(log), std::move(trigger), std::move(tag),
                                   std::move(kind))) {
  // A raw pointer, because the closer belongs to Impl: a shared_ptr captured by its functions
  // would form a cycle and keep Impl alive for good.
  Impl* impl = impl_.get();
  // The close function may run from a receive handler after this object is
  // gone, so it touches only the shared state; reset runs only through this object.
  impl_->closer =
      std::make_unique<Closer>([impl] { return impl->closeSocket(); },
                               [impl](const Error& err) { impl->lines.Printf("{}", err); },
                               [this, impl]() -> Error {
                                 // Runs to its end before adopt closes the old socket, so when it
                                 // fails a socket still held stays in place.
                                 auto fd = open();
                                 if (!fd) return fd.Err();
                                 return impl->adopt(*fd);
                               });
}

UdpListener::~UdpListener() {
  impl_->closer->ForceClose();
}

Error UdpListener::Reset() {
  return impl_->closer->Reset();
}

void UdpListener::Listen(std::function<void(Error)> done) {
  auto run = std::make_shared<Impl::Run>();
  run->done = std::move(done);
  // Runs even if the caller has just called Reset: the socket opened there is replaced by a new
  // one.
  if (Error err = impl_->closer->Reset()) {
    asio::post(impl_->io, [run, err] {
      if (run->done) run->done(err);
    });
    return;
  }
  if (auto local = LocalAddr()) lines().Printf("[{}] listen on: {}", impl_->tag, local->String());
  impl_->receive(impl_, std::move(run));
}

void UdpListener::ForceClose() {
  impl_->closer->ForceClose();
}

bool UdpListener::IsClosed() const {
  return impl_->closer->IsClosed();
}

Error UdpListener::CloseErr() const {
  return impl_->closer->Err();
}

std::optional<UdpAddress> UdpListener::LocalAddr() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->socket.is_open()) return std::nullopt;
  boost::system::error_code ec;
  // Asked of the socket itself, so that after binding to port 0 the result carries the port the
  // system picked.
  auto ep = impl_->socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ToAddress(ep);
}

Result<std::size_t> UdpListener::sendTo(std::span<const std::uint8_t> bytes,
                                        const UdpAddress& dst) {
  // Held during the send, so that a close or reset on another thread cannot take the socket away
  // halfway.
  std::lock_guard lock(impl_->mu);
  if (!impl_->socket.is_open()) return wire::discovery::ErrNotReady;
  boost::system::error_code ec;
  std::size_t n =
      impl_->socket.send_to(asio::buffer(bytes.data(), bytes.size()), ToEndpoint(dst), 0, ec);
  if (ec) return Errorf("write udp {}: {}", dst.String(), Error::New(ec.message()));
  return n;
}

const LineLogger& UdpListener::lines() const {
  return impl_->lines;
}

Result<int> UdpListener::listenUDP(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  const UdpAddress addr{ip, port};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("listen udp4 " + addr.String() + ": socket");

  // Several listeners (and other programs) share port 10001.
  std::vector<std::string> failed;
  // Both options must be set before bind to affect it. The second is tried only when the first
  // succeeds, so `failed` holds at most one entry.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    failed.push_back(std::string("SO_REUSEADDR: ") + std::strerror(errno));
  } else if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    failed.push_back(std::string("SO_REUSEPORT: ") + std::strerror(errno));
  }
  if (!failed.empty()) {
    ::close(fd);
    return Errorf("failed to configure socket, [{}]: {}", fmt::join(failed, ", "),
                  wire::discovery::ErrSocket);
  }

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The address bytes are already in network order; only the port needs htons.
  std::memcpy(&sa.sin_addr.s_addr, ip.data(), 4);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Built before the descriptor is closed, since close may overwrite errno.
    Error err = errnoError("listen udp4 " + addr.String() + ": bind");
    ::close(fd);
    return err;
  }
  return fd;
}

}  // namespace tavri::framework::discovery
