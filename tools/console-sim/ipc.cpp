/*
 * Serves WebSocket clients and a few HTTP routes from one HttpListener, and can be told to
 * misbehave. An upgrade for "/ipc" becomes a Session, which reads a frame, has SimState answer it
 * and queues the encoded answer; events go through broadcast() into the same queues. The mode and
 * the session set are guarded by the Impl's mutex, while a session's queue and socket are touched
 * on its own strand. Impl and sessions own each other, so a session has to be taken out of the set
 * to be freed.
 */
#include "ipc.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <set>

#include "http_listener.hpp"
#include "upgrade.hpp"

namespace tavri::tools::console_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Frame = std::shared_ptr<const wire::binme::Buffer>;

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Tests send frames of a few MiB on purpose; the sim reads whatever comes.
constexpr std::size_t kReadLimit = 64 * 1024 * 1024;

// Returns null when the message cannot be encoded; Send() ignores a null frame, so callers pass
// the result on unchecked. The buffer is shared and constant, so one encoding serves every client
// of a broadcast.
Frame frameOf(const wire::dcpv4::Message& message) {
  auto bytes = message.Binme().Build();
  if (!bytes) {
    Log("cannot encode a message: " + bytes.Err().Text());
    return nullptr;
  }
  return std::make_shared<const wire::binme::Buffer>(std::move(*bytes));
}

// Accepts exactly one path segment: with prefix "/api/cloud/dm/", "/api/cloud/dm/abc" gives "abc",
// while "/api/cloud/dm/a/b" gives an empty string, the same as a path with another prefix.
std::string segmentAfter(const std::string& path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return {};
  std::string rest = path.substr(prefix.size());
  return rest.find('/') == std::string::npos ? rest : std::string();
}

}  // namespace

struct IpcServer::Impl : std::enable_shared_from_this<Impl> {
  class Session;

  Impl(asio::io_context& io, std::string host, SimState& state)
      : io_(io),
        state_(state),
        listener_(
            io, std::move(host), [this](const HttpRequest& r) { return endpoints(r); }, "/ipc",
            [this](std::unique_ptr<Upgrade> u) { upgraded(std::move(u)); }) {}

  HttpResponse endpoints(const HttpRequest& request);
  void upgraded(std::unique_ptr<Upgrade> upgrade);
  std::size_t broadcast(const std::vector<Frame>& frames);
  std::vector<std::shared_ptr<Session>> sessions() const;
  void forget(const Session* session);
  IpcMode mode() const {
    std::lock_guard lock(mu_);
    return mode_;
  }

  asio::io_context& io_;
  SimState& state_;
  HttpListener listener_;

  mutable std::mutex mu_;
  IpcMode mode_;
  // Owns the sessions: a frozen one has no operation that would keep it alive.
  std::set<std::shared_ptr<Session>> sessions_;
};

// One IPC connection. Everything runs on the connection's strand; frames go
// out one at a time from a queue, as Beast requires.
class IpcServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(beast::tcp_stream stream, std::shared_ptr<Impl> server)
      : ws_(std::move(stream)), server_(std::move(server)) {}

  void Start(beast::http::request<beast::http::string_body> request) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kHandshakeTimeout;
    // With no idle timeout and no pings of its own, the server leaves a quiet client connected for
    // as long as it likes.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(kReadLimit);
    ws_.binary(true);
    // The request has to live until the handshake completes, so the handler holds it.
    auto req = std::make_shared<decltype(request)>(std::move(request));
    ws_.async_accept(*req, [self = shared_from_this(), req](beast::error_code ec) {
      if (ec) {
        Log("ipc handshake failed: " + ec.message());
        return self->server_->forget(self.get());
      }
      Log("ipc client connected");
      self->read();
    });
  }

  bool Frozen() const { return frozen_.load(); }

  void Send(Frame frame) {
    if (!frame) return;
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)] {
      // Checked on the strand and not in the caller, because the session may have been frozen or
      // dropped since Send() was called.
      if (self->frozen_ || self->closed_) return;
      self->queue_.push_back(frame);
      // A size of 1 means the queue was empty and no write is running. Otherwise the completion
      // handler in write() picks the frame up in its turn.
      if (self->queue_.size() == 1) self->write();
    });
  }

  // Stops reading: the pending read is cancelled, which ends the WebSocket
  // layer but leaves the TCP connection open and silent.
  void Freeze() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->freeze(); });
  }

  // An abrupt end, as when the process behind the socket dies.
  void Drop() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      self->closed_ = true;
      self->queue_.clear();
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  void read() {
    // Beast answers pings while a read is in progress, so not reading is what silences them. The
    // mode is looked up before each read, so a client that connects while pings are off is frozen
    // right after its handshake.
    if (!server_->mode().pings) return freeze();
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    // Freezing cancels the pending read, which ends up here. The session must not be forgotten
    // then: the server's set is what keeps it, and with it the silent TCP connection, alive.
    if (frozen_) return;
    if (ec) {
      // After Drop() closed_ is already set, so a deliberate end is not logged as a client
      // leaving.
      if (!closed_) Log("ipc client gone: " + ec.message());
      closed_ = true;
      return server_->forget(this);
    }
    const auto data = buffer_.data();
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    // `bytes` points into buffer_, so the message has to be handled before consume() empties it
    // for the next read.
    handle(bytes);
    buffer_.consume(buffer_.size());
    read();
  }

  void handle(std::span<const std::uint8_t> bytes) {
    auto message = wire::dcpv4::CreateMessage(bytes);
    if (!message || !message->Header()) {
      Log("ipc: unrecognizable frame, skipped");
      return;
    }
    if (message->Header()->Type() != wire::dcpv4::kTypeRequest) {
      Log("ipc: ignoring a message of type " + message->Header()->Type());
      return;
    }
    // One copy of the mode serves the whole request, so a change made meanwhile takes effect from
    // the next one.
    const IpcMode mode = server_->mode();
    // The request goes to the state before `silent` is looked at, so a silent sim still takes note
    // of it.
    auto answer = server_->state_.Answer(wire::dcpv4::Request(std::move(*message)));
    if (mode.silent) return;
    Frame frame = frameOf(answer.Message());
    if (mode.delay_ms == 0) return Send(std::move(frame));
    // Reading goes on while the timer runs, so delays do not add up: at 300 ms, requests arriving
    // at 0 and 100 ms are answered at about 300 and 400 ms. If the delay is lowered in between, a
    // later answer can overtake an earlier one.
    auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(),
                                                      std::chrono::milliseconds(mode.delay_ms));
    // The handler holds the timer itself; destroying the timer would cancel the wait and lose the
    // answer.
    timer->async_wait([self = shared_from_this(), timer, frame](beast::error_code ec) {
      if (!ec) self->Send(frame);
    });
  }

  void write() {
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->queue_.clear();
                        return;  // the read side notices and forgets the session
                      }
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write();
                    });
  }

  void freeze() {
    // SetMode() freezes every session on each call with pings off, so a repeated freeze has to do
    // nothing.
    if (frozen_ || closed_) return;
    frozen_ = true;
    queue_.clear();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().cancel(ec);
    Log("ipc client frozen: no longer read");
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Impl> server_;
  beast::flat_buffer buffer_;
  std::deque<Frame> queue_;
  // Atomic because broadcast(), Clients() and SetMode() read it from outside the strand; closed_
  // stays on the strand and needs no such care.
  std::atomic<bool> frozen_{false};
  bool closed_ = false;
};

HttpResponse IpcServer::Impl::endpoints(const HttpRequest& request) {
  const std::string path = PathOf(request.target);
  // Keeps HttpResponse's default content type, JSON.
  auto reply = [](const HttpReply& r) { return HttpResponse{r.status, r.body}; };
  if (request.method == "POST" && !segmentAfter(path, "/api/cloud/dm/").empty()) {
    return reply(state_.CloudDM(request.target, request.body));
  }
  if (request.method == "GET" && !segmentAfter(path, "/api/cloud/console/list/").empty()) {
    return reply(state_.ConsoleList(request.target));
  }
  if (request.method == "POST" && path == "/mb/pub") {
    return reply(state_.MessageBox(request.target, request.body));
  }
  if (request.method == "GET" && path == "/api/cloud/status") {
    return reply(state_.CloudStatus(request.target));
  }
  // Also the answer for a known path with the wrong method, or with an empty or extra segment
  // after the prefix.
  return HttpResponse{
      404, Json{{"message", "not found"}, {"errors", Json::array()}, {"error", ""}}.dump()};
}

void IpcServer::Impl::upgraded(std::unique_ptr<Upgrade> upgrade) {
  auto session = std::make_shared<Session>(std::move(upgrade->stream), shared_from_this());
  {
    std::lock_guard lock(mu_);
    // Inserted before Start(), so that a failed handshake finds the session to forget and Drop()
    // or Stop() can reach it from the beginning.
    sessions_.insert(session);
  }
  session->Start(std::move(upgrade->request));
}

// A copy taken under the lock: callers can loop over it without holding mu_, which forget() needs,
// and the sessions stay alive meanwhile.
std::vector<std::shared_ptr<IpcServer::Impl::Session>> IpcServer::Impl::sessions() const {
  std::lock_guard lock(mu_);
  return {sessions_.begin(), sessions_.end()};
}

void IpcServer::Impl::forget(const Session* session) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [session](const auto& s) { return s.get() == session; });
}

// Counts the sessions the frames were handed to, not completed writes; frozen ones are skipped.
std::size_t IpcServer::Impl::broadcast(const std::vector<Frame>& frames) {
  std::size_t reached = 0;
  for (auto& session : sessions()) {
    if (session->Frozen()) continue;
    for (const Frame& frame : frames) session->Send(frame);
    ++reached;
  }
  return reached;
}

IpcServer::IpcServer(asio::io_context& io, std::string host, SimState& state)
    : impl_(std::make_shared<Impl>(io, std::move(host), state)) {}

IpcServer::~IpcServer() {
  Stop();
}

Error IpcServer::Listen(std::uint16_t port) {
  return impl_->listener_.Listen(port);
}

std::uint16_t IpcServer::Port() const {
  return impl_->listener_.Port();
}

bool IpcServer::Listening() const {
  return impl_->listener_.Listening();
}

std::size_t IpcServer::Clients() const {
  std::size_t n = 0;
  for (auto& session : impl_->sessions()) n += session->Frozen() ? 0 : 1;
  return n;
}

std::size_t IpcServer::SendEvent(const std::string& name, wire::binme::Content body) {
  auto event = wire::dcpv4::Event::New(name);
  event.SetPayload(std::move(body));
  return impl_->broadcast({frameOf(event.Message())});
}

std::size_t IpcServer::SendMalformed() {
  const std::string garbage = "this is no binme message";
  auto noBinme = std::make_shared<const wire::binme::Buffer>(garbage.begin(), garbage.end());

  // Built as a bare Message so that the error code can be left out. This frame and the next one
  // are properly encoded and wrong just in their DCPv4 content, unlike the plain text above.
  auto noCode = wire::dcpv4::Message::New(std::string(wire::dcpv4::kTypeResponse));
  noCode.Header()->Add(wire::dcpv4::kKeyError, "a response without errorCode");
  noCode.SetBody(Json::object());

  auto noName = wire::dcpv4::Message::New(std::string(wire::dcpv4::kTypeEvent));
  noName.SetBody(Json{{"reason", "an event without a name"}});

  return impl_->broadcast({noBinme, frameOf(noCode), frameOf(noName)});
}

std::size_t IpcServer::SendOversized(std::size_t bytes) {
  auto event = wire::dcpv4::Event::New("oversized");
  // The payload alone is one byte over the limit, before headers are added: 1000 gives 1001
  // characters.
  event.SetPayload(std::string(bytes + 1, 'x'));
  return impl_->broadcast({frameOf(event.Message())});
}

void IpcServer::Drop(std::chrono::milliseconds pause) {
  // The listener closes first, so that clients cut off below cannot reconnect before the pause.
  // Its Close() does not reach upgraded connections, which is why they are dropped separately.
  impl_->listener_.Close();
  std::vector<std::shared_ptr<Impl::Session>> open;
  {
    std::lock_guard lock(impl_->mu_);
    open.assign(impl_->sessions_.begin(), impl_->sessions_.end());
    impl_->sessions_.clear();
  }
  for (auto& session : open) session->Drop();
  Log(fmt::format("ipc port dropped for {} ms", pause.count()));

  auto timer = std::make_shared<asio::steady_timer>(impl_->io_, pause);
  // The wait runs in the background and Drop() returns at once. The weak reference keeps a pending
  // timer from prolonging the server's life; if the server is gone by then, nothing is reopened.
  timer->async_wait([impl = std::weak_ptr<Impl>(impl_), timer](beast::error_code ec) {
    auto self = impl.lock();
    if (ec || !self) return;
    // Port() still gives the number bound before, so a server started with port 0 comes back where
    // its clients expect it.
    if (Error err = self->listener_.Listen(self->listener_.Port())) {
      Log("ipc port not back: " + err.Text());
    } else {
      Log("ipc port listening again");
    }
  });
}

IpcMode IpcServer::Mode() const {
  return impl_->mode();
}

void IpcServer::SetMode(const IpcMode& mode) {
  bool thaw = false;
  {
    std::lock_guard lock(impl_->mu_);
    // True just for the change from off to on; setting a delay while pings stay on disturbs no
    // connection.
    thaw = mode.pings && !impl_->mode_.pings;
    impl_->mode_ = mode;
  }
  for (auto& session : impl_->sessions()) {
    if (!mode.pings) {
      session->Freeze();
    } else if (thaw && session->Frozen()) {
      // The cancelled read has ended the WebSocket layer, so a frozen session cannot resume and
      // its client has to reconnect. With no read pending, onRead() will not forget it, so that is
      // done here.
      session->Drop();
      impl_->forget(session.get());
    }
  }
}

void IpcServer::Stop() {
  impl_->listener_.Close();
  std::set<std::shared_ptr<Impl::Session>> open;
  {
    std::lock_guard lock(impl_->mu_);
    // Emptying the set breaks the ownership cycle between Impl and sessions; a second Stop(), as
    // from the destructor, finds nothing left to drop.
    open.swap(impl_->sessions_);
  }
  for (auto& session : open) session->Drop();
}

}  // namespace tavri::tools::console_sim
