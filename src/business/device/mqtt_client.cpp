#include "business/device/mqtt_client.hpp"

#include <string_view>
#include <utility>

#include "toolkit/quote.hpp"
#include "wire/binme_message.hpp"
#include "wire/dcpv4_message.hpp"

namespace tavri::business::device {

namespace {

constexpr int kActionQoS = 1;
constexpr int kStatusQoS = 1;

// Actions whose outcome a caller waits for, and whether a device's non-zero
// errorCode fails the wait: a password that was not taken must not be
// stored, while a factory reset answered at all lets the clean-up go on.
struct AwaitedAction {
  std::string_view action;
  bool fail_on_error_code;
};
constexpr AwaitedAction kAwaited[] = {{"set_cred", true}, {"factory_reset", false}};

}  // namespace

MqttClient::MqttClient(MqttClientOptions options)
    : opts_(std::move(options)), keeper_(opts_.keeper) {
  if (!opts_.status_handler) {
    opts_.status_handler = [log = opts_.log](const std::string& mac,
                                             const toolkit::mqtt::Message& m) {
      if (log) log->Debug("status message from {} on {}: {} bytes", mac, m.topic, m.payload.size());
    };
  }
  toolkit::mqtt::Options conn = opts_.connection;
  if (!conn.log) conn.log = opts_.log;
  // A device's "groups" report states its whole membership; when several
  // wait, checking the newest is enough (each check locks the device row).
  if (!conn.coalesce_key) conn.coalesce_key = [](const std::string&, const std::string& payload) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    const auto segment = wire::binme::CreateSegment({bytes, payload.size()});
    if (!segment || segment->Header().type != wire::binme::kTypeHeader) return std::string();
    const auto* json = std::get_if<Json>(&segment->Content());
    const auto header = json ? wire::dcpv4::Header::FromJson(*json) : std::nullopt;
    if (!header || header->Type() != "event") return std::string();
    wire::dcpv4::Message message(*header);
    return wire::dcpv4::Event(std::move(message)).Name() == "groups" ? std::string("groups") : std::string();
  };
  conn.on_connected = [this](bool) { subscribeStored(); };
  client_ = std::make_unique<toolkit::mqtt::Client>(std::move(conn));
}

MqttClient::~MqttClient() {
  Close();
}

Error MqttClient::Connect() {
  return client_->Connect();
}

void MqttClient::Close() {
  // Waits for a running subscribeStored, which uses this object.
  client_->Close();
}

Result<std::string> MqttClient::Publish(const std::string& topic, const std::string& action,
                                        bool retained, const Json& payload,
                                        const std::vector<std::uint8_t>& qos) {
  Result<int> level = PickQoS(qos, kActionQoS);
  if (!level) return level.Err();
  auto request = wire::dcpv4::Request::New(action);
  request.SetPayload(payload);
  Result<wire::binme::Buffer> bytes = request.Message().Binme().Build();
  if (!bytes) return Errorf("encoding action {}: {}", action, bytes.Err());
  const std::string id = request.ID();

  const AwaitedAction* awaited = nullptr;
  for (const auto& a : kAwaited) {
    if (a.action == action) awaited = &a;
  }
  // Registered first: the answer may come before Publish returns.
  if (awaited) {
    PromiseOptions promise;
    promise.fail_on_error_code = awaited->fail_on_error_code;
    keeper_.Make(id, std::move(promise));
  }
  const std::string_view wire(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (Error err = client_->Publish(topic, wire, *level, retained)) {
    if (awaited) keeper_.Cancel(id);
    return err;
  }
  // The payload may hold a password: only the action is logged.
  if (opts_.log) opts_.log->Debug("published action {}[{}] to {}", action, id, topic);
  return id;
}

Error MqttClient::Subscribe(const DeviceTopic& device, const std::vector<std::uint8_t>& qos) {
  Result<int> level = PickQoS(qos, kStatusQoS);
  if (!level) return level.Err();
  const std::string topic = StatusTopic(device.platform, device.mac);
  StatusHandler handler = opts_.status_handler;
  Error err = client_->Subscribe(
      topic, *level,
      [handler, mac = device.mac](const toolkit::mqtt::Message& m) { handler(mac, m); });
  if (err) return err;
  if (opts_.log) opts_.log->Info("subscribed to: {}", topic);
  return {};
}

Error MqttClient::Unsubscribe(const DeviceTopic& device) {
  const std::string topic = StatusTopic(device.platform, device.mac);
  Error err = client_->Unsubscribe(topic);
  if (opts_.log) {
    if (err) {
      opts_.log->Error("unsubscribing from topic[{}]: {}", topic, Quote(err.Text()));
    } else {
      opts_.log->Info("unsubscribed from: {}", topic);
    }
  }
  return err;
}

void MqttClient::subscribeStored() {
  if (!opts_.stored_devices) return;
  Result<std::vector<DeviceTopic>> devices = opts_.stored_devices();
  if (!devices) {
    if (opts_.log)
      opts_.log->Error("loading stored devices to subscribe: {}", Quote(devices.Err().Text()));
    return;
  }
  for (const auto& d : *devices) {
    if (Error err = Subscribe(d); err && opts_.log) {
      opts_.log->Error("subscribing to device[{}]: {}", d.mac, Quote(err.Text()));
    }
  }
}

}  // namespace tavri::business::device
