#pragma once
// An MQTT 3.1.1 client. Paho stays behind this header: the rest of the
// service sees topics, byte payloads and handlers only.
//
// Threads: Paho's callback threads only copy a message into its
// subscription's queue and post work onto the executor the owner gives;
// handlers of one subscription run one after another, in arrival order, on
// that executor. The connected callback posts the restoring of every
// subscription (the broker forgets them with the session) and then the
// owner's on_connected, so a reconnect never needs the owner to act.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/config.hpp"
#include "toolkit/error.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::toolkit::mqtt {

using Executor = std::function<void(std::function<void()>)>;

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

using Handler = std::function<void(const Message&)>;

struct TlsOptions {
  std::string ca_file;    // broker trust; empty: the system's store
  std::string cert_file;  // client certificate (PEM), with key_file
  std::string key_file;
};

struct Options {
  // "tcp://host:port", or "ssl://host:port" with tls.
  std::string url;
  // Empty: "tavri-play-" and a random suffix, so two processes never kick
  // each other off the broker.
  std::string client_id;
  std::string username;
  std::string password;  // never logged
  TlsOptions tls;
  std::chrono::seconds keep_alive{30};
  std::chrono::seconds connect_timeout{10};
  // Bound on waiting for PUBACK, SUBACK and UNSUBACK.
  std::chrono::milliseconds ack_timeout{10000};
  std::chrono::seconds min_reconnect{1};
  std::chrono::seconds max_reconnect{30};
  // Received payloads above this size are dropped (and logged).
  std::size_t max_payload = 1 << 20;
  // Messages waiting per subscription; beyond it new ones are dropped.
  std::size_t queue_limit = 1024;
  // "Latest wins": a message with a key replaces a waiting message of the
  // same key and topic in its place, so a burst of reports that only state
  // the sender's current condition costs one handling. Runs on Paho's thread;
  // empty or returning "": every message is handled.
  std::function<std::string(const std::string& topic, const std::string& payload)> coalesce_key;
  // Where handlers and connection work run (required), e.g. the worker pool.
  Executor executor;
  std::shared_ptr<Logger> log;
  // Runs on the executor after every connection, once the subscriptions of
  // the table are restored; `reconnected` is false for the first one.
  std::function<void(bool reconnected)> on_connected;
};

// The connection keys of a `mqtt` configuration section: host, clientId,
// username, password, caFile, certFile, keyFile, keepAlive (duration).
Options OptionsFromConfig(const Config& section);

// MQTT topic filter matching: "+" takes one level, a final "#" the rest,
// including the parent level itself ("a/#" matches "a").
bool TopicMatches(std::string_view filter, std::string_view topic);

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and waits for the broker's answer (connect_timeout). From then
  // on Paho reconnects by itself whenever the connection drops.
  Error Connect();
  bool Connected() const;

  // Publishes and waits until the message is handed over: the PUBACK for
  // QoS 1 and 2, the write for QoS 0; at most ack_timeout.
  Error Publish(const std::string& topic, std::string_view payload, int qos, bool retained);

  // Subscribes and waits for the SUBACK. The subscription is kept in the
  // client's table and restored after every reconnect. Subscribing a topic
  // again replaces its handler and keeps its queue, so order is kept.
  Error Subscribe(const std::string& topic, int qos, Handler handler);

  // Drops the topic from the table (queued messages are discarded) and
  // unsubscribes at the broker, waiting for the UNSUBACK.
  Error Unsubscribe(const std::string& topic);

  // Disconnects at once, without a quiesce period; no handler starts after it.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavri::toolkit::mqtt
