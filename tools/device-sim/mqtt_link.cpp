#include "mqtt_link.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mqtt/async_client.h>
#include <mutex>
#include <thread>

// Paho C++ 1.2 hands its disconnect options to the C library as struct
// version 0, which drops the MQTT 5 reason code, so "disconnect with will"
// would go out as a plain goodbye. The wrapper befriends this class name (for
// its own unit tests, not part of the library); it lifts the version to 1.
namespace mqtt {
class disconnect_options_test {
 public:
  static void WithReasonCode(disconnect_options& options) { options.opts_.struct_version = 1; }
};
}  // namespace mqtt

namespace tavri::tools::device_sim {

bool IsLoopbackBroker(const std::string& uri) {
  constexpr std::string_view kScheme = "tcp://";
  if (!uri.starts_with(kScheme)) return false;
  const std::string rest = uri.substr(kScheme.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr a{};
  if (inet_pton(AF_INET, rest.substr(0, colon).c_str(), &a) != 1) return false;
  unsigned port = 0;
  const char* first = rest.data() + colon + 1;
  const char* last = rest.data() + rest.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || port == 0 || port > 65535) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// The retry loop runs on a thread of its own: Paho's callbacks must not wait,
// and a failed first connect is not retried by Paho itself.
struct MqttLink::Impl {
  Impl(MqttLinkOptions options, MqttLinkHandlers handlers)
      : options(std::move(options)),
        handlers(std::move(handlers)),
        client(this->options.uri, this->options.client_id,
               mqtt::create_options(MQTTVERSION_5)) {}

  void start() {
    client.set_connected_handler([this](const std::string&) {
      try {
        client.subscribe(options.action_topic, 1);
      } catch (const std::exception&) {
        // The retry loop sees the connection go and connects again.
      }
      if (handlers.connected) handlers.connected();
    });
    client.set_connection_lost_handler([this](const std::string& cause) {
      if (handlers.lost) handlers.lost(cause.empty() ? "connection lost" : cause);
      wake();
    });
    client.set_message_callback([this](mqtt::const_message_ptr msg) {
      if (!msg || msg->get_topic() != options.action_topic) return;
      const std::string& payload = msg->get_payload_str();
      if (handlers.action) {
        handlers.action(std::vector<std::uint8_t>(payload.begin(), payload.end()));
      }
    });
    loop = std::thread([this] { run(); });
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (!client.is_connected()) {
        lock.unlock();
        try {
          auto will = mqtt::message::create(options.status_topic, options.will.data(),
                                            options.will.size(), 1, false);
          auto opts = mqtt::connect_options_builder()
                          .mqtt_version(MQTTVERSION_5)
                          .clean_start(true)
                          .keep_alive_interval(std::chrono::seconds(10))
                          .connect_timeout(std::chrono::seconds(3))
                          .will(mqtt::will_options(*will))
                          .finalize();
          client.connect(opts)->wait();
        } catch (const std::exception&) {
          // Not reachable yet: try again after the pause.
        }
        lock.lock();
      }
      cv.wait_for(lock, client.is_connected() ? std::chrono::milliseconds(1000) : options.retry,
                  [this] { return stopping || woken; });
      woken = false;
    }
  }

  void wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }

  void close(bool with_will) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      cv.notify_all();
    }
    if (loop.joinable()) loop.join();
    try {
      if (client.is_connected()) {
        auto opts = mqtt::disconnect_options_builder()
                        .timeout(std::chrono::milliseconds(500))
                        .reason_code(with_will ? mqtt::ReasonCode::DISCONNECT_WITH_WILL_MESSAGE
                                               : mqtt::ReasonCode::NORMAL_DISCONNECTION)
                        .finalize();
        mqtt::disconnect_options_test::WithReasonCode(opts);
        client.disconnect(opts)->wait_for(std::chrono::seconds(2));
      }
    } catch (const std::exception&) {
      // Gone already.
    }
  }

  const MqttLinkOptions options;
  const MqttLinkHandlers handlers;
  mqtt::async_client client;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool woken = false;
  std::thread loop;
};

Result<std::unique_ptr<MqttLink>> MqttLink::Create(MqttLinkOptions options,
                                                   MqttLinkHandlers handlers) {
  if (!IsLoopbackBroker(options.uri)) {
    return Errorf("refusing broker {}: devices stay in 127.0.0.0/8", options.uri);
  }
  try {
    return std::unique_ptr<MqttLink>(
        new MqttLink(std::make_unique<Impl>(std::move(options), std::move(handlers))));
  } catch (const std::exception& e) {
    return Errorf("mqtt client: {}", std::string(e.what()));
  }
}

MqttLink::MqttLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttLink::~MqttLink() {
  impl_->close(false);
}

void MqttLink::Start() {
  impl_->start();
}

void MqttLink::Publish(std::vector<std::uint8_t> payload) {
  try {
    if (!impl_->client.is_connected()) return;
    impl_->client.publish(
        mqtt::message::create(impl_->options.status_topic, payload.data(), payload.size(), 1,
                              false));
  } catch (const std::exception&) {
    // Lost meanwhile: the message goes with the connection, as on a device.
  }
}

bool MqttLink::Connected() const {
  return impl_->client.is_connected();
}

void MqttLink::Close(bool with_will) {
  impl_->close(with_will);
}

}  // namespace tavri::tools::device_sim
