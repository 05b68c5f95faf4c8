/*
 * Keeps one WebSocket to the console core and matches each response to the request waiting for it.
 * A request is registered under its ID, sent, and answered through a result queue by a response, a
 * time-out or a send error. Between Connect and Disconnect three threads run: one polls the info
 * record and publishes its parts to subjects, one follows the status stream, and one stops the
 * socket at shutdown. Incoming events update the subjects of the event registry.
 */
#include "framework/console/velmo.hpp"

#include <algorithm>
#include <condition_variable>

#include "toolkit/duration.hpp"
#include "toolkit/json.hpp"
#include "toolkit/log/redact.hpp"
#include "toolkit/net/timers.hpp"

namespace tavri::framework::console {
namespace {

namespace dcpv4 = wire::dcpv4;

// The span borrows the string's storage, so the string must outlive it and stay unmodified
// meanwhile.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The body as a JSON value: JSON as it is, text parsed as JSON.
std::optional<nlohmann::json> bodyJson(const wire::binme::Content& body) {
  if (const auto* j = std::get_if<wire::Json>(&body)) return nlohmann::json(*j);
  if (const auto* s = std::get_if<std::string>(&body)) {
    // With exceptions switched off, malformed text yields a discarded value instead of a throw.
    auto parsed = nlohmann::json::parse(*s, nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  return std::nullopt;
}

// A message as trace lines show it: the header, and the body with secrets
// masked (a body that is no JSON is not shown).
std::string traceText(const dcpv4::Message& m) {
  std::string out = m.Header() ? toolkit::json::Dump(m.Header()->Serialize()) : "null";
  if (auto body = bodyJson(m.Body())) return out + " " + toolkit::RedactValue(*body);
  return out + " <body not shown>";
}

// Sleeps `d` unless stopped first; false when stopped.
bool sleepFor(std::stop_token stop, toolkit::Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate stays false, so a spurious wake-up goes back to waiting and both time-out and
  // stop make wait_for return false; the stop test then tells the two apart.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

RequestOption WithCallbackTimeoutOption(toolkit::Duration d) {
  return [d](RequestOptions& o) { o.callback_timeout = d; };
}

Velmo::Velmo(Core& core, EventRegistry& events, toolkit::net::Runtime& runtime, VelmoOptions options)
    : log_(core.Logger("velmo")),
      events_(events),
      runtime_(runtime),
      opt_(std::move(options)),
      requests_(128, toolkit::net::Timers(runtime)) {
  const toolkit::Config section = core.Config("velmo").value_or(toolkit::Config());
  host_ = section.GetString("host");
  grpc_address_ = section.GetString("grpcAddress");
  retry_interval_ = section.GetDuration("retryInterval");
  app_name_ = core.Config("manifest").value_or(toolkit::Config()).GetString("name");
  toolkit::websocket::Client::Handlers h;
  // Responses complete their requests right on the socket's strand (filling a
  // slot never blocks); events go to the workers, in arrival order.
  h.intercept = [this](toolkit::websocket::Frame, const std::string& bytes) { return HandleResponseFrame(bytes); };
  h.on_message = [this](toolkit::websocket::Frame, std::string bytes) { HandleFrame(bytes); };
  ws_ = std::make_unique<toolkit::websocket::Client>(runtime_, "ws://" + host_ + "/ipc", std::move(h), log_, opt_.ws);
  status_stream_ = std::make_unique<StatusStream>(grpc_address_);
}

// The threads use this object's members, so they must be joined before those are destroyed.
Velmo::~Velmo() { Disconnect(); }

void Velmo::Connect() {
  std::lock_guard lock(run_mu_);
  // A non-empty task list marks the link as running, which makes a second Connect a no-op.
  if (!tasks_.empty()) return;
  // A stop source cannot be reset once stopped; without a new one, the threads of a reconnect
  // would end at once.
  stop_ = std::stop_source();
  // A failed start is logged and the threads are launched regardless, so polling goes on and its
  // requests report their own errors.
  if (Error err = ws_->Start()) {
    if (Is(err, toolkit::websocket::ErrConnectionTerminated)) {
      log_->Info("websocket connection terminated");
    } else {
      log_->Error("failed to connect to websocket server: {}", err);
    }
  }
  tasks_.emplace_back([this, stop = stop_.get_token()] { pollInfo(stop); });
  tasks_.emplace_back([this, stop = stop_.get_token()] { followStatus(stop); });
  // The clean-up: once stopped, the socket goes (close 1000).
  tasks_.emplace_back([this, stop = stop_.get_token()] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    ws_->Stop();
  });
}

void Velmo::Disconnect() {
  std::lock_guard lock(run_mu_);
  if (tasks_.empty()) return;
  // The threads watch this source's token, not the one built into jthread, so the stop must be
  // requested before the join or the join would not end. For the same reason, do not call
  // Disconnect from one of these threads, for example from a status subscriber.
  stop_.request_stop();
  tasks_.clear();  // joins
}

std::shared_ptr<ResultQueue> Velmo::SendDCP4Request(dcpv4::Request req, const std::vector<RequestOption>& options) {
  auto queue = std::make_shared<ResultQueue>();
  RequestOptions o;
  // Options run in order, so a later one overrides an earlier one.
  for (const auto& apply : options) apply(o);
  const std::string id = req.ID();
  log_->Debug("Send DCPv4 Request ID: {}, Action: {}", id, req.Action());
  auto built = req.Message().Binme().Build();
  if (!built) {
    log_->Error("Send DCPv4 Request failed: {}", built.Err());
    queue->Put(built.Err());
    return queue;
  }
  std::string bytes(built.Value().begin(), built.Value().end());
  if (log_->Enabled(toolkit::Level::Trace)) log_->Trace("ws outgoing message: {}", traceText(req.Message()));
  toolkit::Callback<dcpv4::Message> cb;
  // The callbacks share ownership of the queue and the logger, so an answer that comes after the
  // caller has dropped its queue still has a valid slot to fill.
  cb.Resolve = [queue, id, log = log_](dcpv4::Message m) {
    log->Debug("Resolve: {}", id);
    queue->Put(std::move(m));
  };
  cb.Reject = [queue, id, log = log_](const Error& err) {
    log->Error("Reject: {}, err: {}", id, err);
    queue->Put(err);
  };
  // An option of 2 s gives 2 s; with no option the value is 0 and request_timeout applies, 10 s by
  // default.
  cb.Timeout = o.callback_timeout > toolkit::Duration::zero() ? o.callback_timeout : opt_.request_timeout;
  // Registering comes before sending because the response may arrive on the socket's strand before
  // Send returns, and would then find no request to complete.
  requests_.Register(id, std::move(cb));
  if (Error err = ws_->Send(std::move(bytes))) {
    // Drops the pending entry, so that its time-out does not later answer a request already
    // answered with the send error.
    requests_.UnRegister(id);
    if (Is(err, toolkit::websocket::ErrNoConnection)) {
      queue->Put(ErrNotConnected);
    } else {
      log_->Error("Send DCPv4 Request failed: {}", err);
      queue->Put(err);
    }
  }
  return queue;
}

// Returns true for a response, even a malformed one, and false for other frames, which are left to
// HandleFrame.
bool Velmo::HandleResponseFrame(const std::string& bytes) {
  auto msg = dcpv4::CreateMessage(bytesOf(bytes));
  if (!msg || !msg->Header() || msg->Header()->Type() != dcpv4::kTypeResponse) return false;
  const dcpv4::Response resp(*msg);
  log_->Debug("Receive velmo response: {}", resp.ID());
  auto code = resp.ReturnCode();
  if (!code) {
    // Malformed: the request cannot be told whether it succeeded; its
    // time-out answers it.
    log_->Warn("velmo response {} without a numeric errorCode, skip it", resp.ID());
    return true;
  }
  // An errorCode of 0 resolves the request with the whole message; another number, say 5, rejects
  // it with the response's error text.
  if (code.Value() != 0) {
    requests_.InvokeReject(resp.ID(), Errorf("DCPv4 Request {} failed, {}", resp.ID(), resp.ErrorMessage()));
  } else {
    requests_.InvokeResolve(resp.ID(), std::move(*msg));
  }
  return true;
}

void Velmo::HandleFrame(const std::string& bytes) {
  auto msg = dcpv4::CreateMessage(bytesOf(bytes));
  if (log_->Enabled(toolkit::Level::Trace)) log_->Trace("handle: {}", msg ? traceText(*msg) : "no message");
  if (!msg || !msg->Header()) {
    log_->Warn("unrecognizable payload, skip it");
    return;
  }
  const std::string& type = msg->Header()->Type();
  if (type == dcpv4::kTypeEvent) {
    const dcpv4::Event event(*msg);
    const std::string name = event.Name();
    log_->Debug("Receive velmo event: {}", name);
    if (name.empty()) return;
    // An event whose name has no subject, or whose payload is not JSON, is dropped without a log
    // line of its own.
    if (auto subject = events_.GetSubject(name)) {
      if (auto body = bodyJson(event.Payload())) subject->Update(std::move(*body));
    }
    return;
  }
  if (type == dcpv4::kTypeResponse) return;  // completed on the socket's strand
  log_->Warn("Unsupported message type: {}", type);
}

std::optional<Info> Velmo::Info(std::stop_token stop) {
  auto req = dcpv4::Request::New("info");
  req.SetPayload(wire::Json::object());
  auto queue = SendDCP4Request(std::move(req));
  auto result = queue->Wait(stop);
  // An empty result means the stop came before an answer; a failed request is the separate case
  // below.
  if (!result) {
    log_->Error("Info() terminated: {}", "context canceled");
    return std::nullopt;
  }
  if (!*result) {
    log_->Error("Info() error: {}", result->Err());
    return std::nullopt;
  }
  const auto& body = result->Value().Body();
  auto json = bodyJson(body);
  if (log_->Enabled(toolkit::Level::Trace)) {
    log_->Trace("Info() result: {}", json ? toolkit::RedactValue(*json) : std::string("<no JSON>"));
  }
  Result<console::Info> decoded = json ? DecodeInfo(*json) : Result<console::Info>(Errorf("body is no JSON"));
  if (!decoded) {
    log_->Error("decode system info error: {}", decoded.Err());
    // An undecodable answer returns the previous record, if there is one, so the poll publishes
    // the old values again; a failed request returns nothing and publishes nothing.
    std::shared_lock lock(mu_);
    return system_;
  }
  std::unique_lock lock(mu_);
  system_ = decoded.Value();
  return system_;
}

std::pair<Info, bool> Velmo::SysInfoSnapshot() const {
  // The record is copied under the lock, so the caller's copy is unaffected by later polls.
  std::shared_lock lock(mu_);
  if (!system_) return {console::Info{}, false};
  return {*system_, true};
}

void Velmo::pollInfo(std::stop_token stop) {
  // The first fetch runs without a wait, and the pause starts after the fetch ends: with the
  // defaults, a request that times out after 10 s is followed by the next one about 13 s after it
  // began.
  do {
    log_->Debug("Fetching the system info from velmo...");
    if (auto info = Info(stop)) {
      // Info has stored the record and released the lock by now, so a subscriber may call
      // SysInfoSnapshot from its callback without deadlock.
      system_public_.Update(info->ToPublic());
      hardware_.Update(info->Hardware);
      storage_.Update(info->TStorage);
      network_.Update(info->Network);
      firmware_.Update(info->Firmware);
    }
  } while (sleepFor(stop, opt_.info_every));
  log_->Debug("stop observing system info from velmo");
}

// The status arrives on this thread, ours: subscribers run here, in order,
// and a slow one only delays the next read.
void Velmo::followStatus(std::stop_token stop) {
  // With the default minimum of 1 s, a retryInterval of 0 pauses 1 s and one of 5 s pauses 5 s,
  // which keeps a failing stream from being reopened in a tight loop.
  const toolkit::Duration pause = std::max(retry_interval_, opt_.min_status_retry);
  for (;;) {
    Error err = status_stream_->Follow(stop, [this](console::ConsoleStatus s) { console_status_.Update(std::move(s)); });
    // Tested before the error, so a stream ended by Disconnect is not logged as a failure. A
    // stream that ends without an error is followed again after the same pause.
    if (stop.stop_requested()) break;
    if (err) log_->Error("observe console status error: {}", err);
    log_->Debug("retry observe console status after {}", FormatDuration(retry_interval_));
    if (!sleepFor(stop, pause)) break;
  }
  log_->Debug("stop observing console status from velmo: {}", "context canceled");
}

}  // namespace tavri::framework::console
