/*
 * Keeps a table of topic filters with their handlers and moves incoming messages from Paho's
 * threads onto the owner's executor. The message callback calls accept, which queues the message
 * under Shared::mu and posts a drain; drain takes messages off one by one and calls the handler
 * with no lock held. Connect installs the callbacks, and each established connection posts
 * restore, which subscribes the table again. Close first bars new tasks, then disconnects and
 * waits for the running ones.
 */
#include "toolkit/mqtt/client.hpp"

#include <mqtt/async_client.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "toolkit/fault.hpp"
#include "toolkit/uuid.hpp"

namespace tavri::toolkit::mqtt {

namespace {

// Handlers of one subscription run at most this many messages in a row before
// the drain yields its worker to other subscriptions.
constexpr int kDrainBatch = 32;

}  // namespace

// Walks both strings level by level. The done flags say that the last level was taken; an emptied
// rest cannot say so, since "a/" still has an empty second level.
bool TopicMatches(std::string_view filter, std::string_view topic) {
  auto next = [](std::string_view& rest, bool& done) {
    const std::size_t slash = rest.find('/');
    std::string_view level = rest.substr(0, slash);
    if (slash == std::string_view::npos) {
      done = true;
      rest = {};
    } else {
      rest.remove_prefix(slash + 1);
    }
    return level;
  };
  bool filter_done = false;
  bool topic_done = false;
  while (!filter_done) {
    const std::string_view f = next(filter, filter_done);
    // Tested before topic_done so that "a/#" matches "a": the topic has run out after its first
    // level, but "#" still accepts. "a/+" on the same topic goes on to the next line and fails.
    if (f == "#") return true;
    if (topic_done) return false;
    const std::string_view t = next(topic, topic_done);
    if (f != "+" && f != t) return false;
  }
  return topic_done;
}

namespace {

std::string describe(const std::exception& e) {
  return e.what();
}

// One topic filter of the table with its delivery queue.
struct Subscription {
  int qos = 0;
  Handler handler;
  std::deque<Message> queue;
  // The coalescing key of each waiting message, in step with queue.
  std::deque<std::string> keys;
  // True from the moment a drain is due until drain finds nothing to do. While it is set accept
  // posts no second drain, which keeps one subscription's handlers from overlapping.
  bool draining = false;
  bool removed = false;
};

// What Paho's callback threads and posted tasks reach. It never owns the Paho
// client, so the client is never destroyed on one of its own threads.
struct Shared : std::enable_shared_from_this<Shared> {
  Options opts;
  // Guards subs and the fields of each Subscription. It is not held while handlers run or tasks
  // are posted.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  std::atomic<bool> closed{false};
  std::atomic<int> connections{0};

  explicit Shared(Options o) : opts(std::move(o)) {}

  // Tasks of this client now running on the executor; Close waits for them.
  std::mutex run_mu;
  std::condition_variable run_cv;
  int running = 0;

  void post(std::function<void()> fn) {
    std::weak_ptr<Shared> weak = weak_from_this();
    opts.executor([weak, fn = std::move(fn)] {
      auto self = weak.lock();
      if (!self || !self->enter()) return;
      const Shared* outer = std::exchange(tl_running, self.get());
      Guard(self->opts.log, "mqtt task", fn);
      tl_running = outer;
      self->leave();
    });
  }

  // The check and the count are one step under run_mu. Otherwise markClosed and waitIdle could
  // both pass between them, and a task would start after Close had seen zero.
  bool enter() {
    std::lock_guard lock(run_mu);
    if (closed) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard lock(run_mu);
    if (--running == 0) run_cv.notify_all();
  }
  // After it no task of this client starts.
  void markClosed() {
    std::lock_guard lock(run_mu);
    closed = true;
  }
  // Returns once the running tasks are done (at once when called from one).
  void waitIdle() {
    std::unique_lock lock(run_mu);
    // A handler that calls Close is itself counted in running, so waiting here would never end.
    if (tl_running == this) return;
    run_cv.wait(lock, [&] { return running == 0; });
  }

  static thread_local const Shared* tl_running;

  // Formats at once, while the arguments still exist, and posts only the finished line, so writing
  // the log does not hold up Paho's thread. A line whose task starts after closing is lost.
  template <class... A>
  void logLater(Level level, fmt::format_string<A...> f, A&&... a) {
    if (!opts.log || !opts.log->Enabled(level)) return;
    std::string line = fmt::vformat(f, fmt::make_format_args(a...));
    post([log = opts.log, level, line = std::move(line)] { log->Log(level, line); });
  }

  // On Paho's thread: copy, queue, post; nothing here waits for a handler.
  void accept(const ::mqtt::const_message_ptr& msg) {
    if (closed || !msg) return;
    const std::string& topic = msg->get_topic();
    const std::size_t size = msg->get_payload_ref().size();
    if (size > opts.max_payload) {
      logLater(Level::Warn, "dropping message on {}: {} bytes exceed the limit of {}", topic, size,
               opts.max_payload);
      return;
    }
    enum class Outcome { kQueued, kQueuedIdle, kFull, kUnknown } outcome = Outcome::kUnknown;
    std::shared_ptr<Subscription> sub;
    Message m{topic, msg->get_payload_str(), msg->get_qos(), msg->is_retained()};
    // Computed before mu is taken, since the owner's function may be slow or call back into the
    // client.
    std::string key = opts.coalesce_key ? opts.coalesce_key(m.topic, m.payload) : std::string();
    {
      std::lock_guard lock(mu);
      // An exact name wins; otherwise the first matching filter in map order takes the message.
      // With "a/#" and "a/+" both in the table, a message on "a/b" goes to "a/#" alone, because
      // '#' sorts before '+'.
      auto it = subs.find(topic);
      for (auto w = subs.begin(); it == subs.end() && w != subs.end(); ++w) {
        if (TopicMatches(w->first, topic)) it = w;
      }
      if (it != subs.end()) {
        sub = it->second;
        std::size_t same = sub->queue.size();
        if (!key.empty()) {
          for (std::size_t i = 0; i < sub->queue.size(); ++i) {
            if (sub->keys[i] == key && sub->queue[i].topic == m.topic) same = i;
          }
        }
        if (same < sub->queue.size()) {
          // The replacement keeps the old place, and its key is equal, so keys needs no change.
          // This comes before the limit test, so a full queue still takes updates for a waiting
          // key.
          sub->queue[same] = std::move(m);
          outcome = Outcome::kQueued;
        } else if (sub->queue.size() >= opts.queue_limit) {
          outcome = Outcome::kFull;
        } else {
          sub->queue.push_back(std::move(m));
          sub->keys.push_back(std::move(key));
          // draining is read before it is set, so only a message that starts a new drain gives
          // kQueuedIdle. Posting waits until mu is released, because an executor running inline
          // would reach drain, which locks mu itself.
          outcome = sub->draining ? Outcome::kQueued : Outcome::kQueuedIdle;
          sub->draining = true;
        }
      }
    }
    switch (outcome) {
      case Outcome::kQueuedIdle:
        drainLater(std::move(sub));
        break;
      case Outcome::kQueued:
        break;
      case Outcome::kFull:
        logLater(Level::Warn, "dropping message on {}: {} messages already wait", topic,
                 opts.queue_limit);
        break;
      case Outcome::kUnknown:
        logLater(Level::Debug, "dropping message on {}: no subscription", topic);
        break;
    }
  }

  void drainLater(std::shared_ptr<Subscription> sub) {
    post([self = shared_from_this(), sub = std::move(sub)] { self->drain(sub); });
  }

  // Ends by clearing draining when the queue is empty or the subscription is gone, or else posts
  // itself again with draining still set. With 70 messages waiting, three tasks handle 32, 32 and
  // 6.
  void drain(const std::shared_ptr<Subscription>& sub) {
    for (int n = 0; n < kDrainBatch; ++n) {
      Message m;
      Handler h;
      {
        std::lock_guard lock(mu);
        if (closed || sub->removed || sub->queue.empty()) {
          if (closed || sub->removed) {
            sub->queue.clear();
            sub->keys.clear();
          }
          sub->draining = false;
          return;
        }
        m = std::move(sub->queue.front());
        sub->queue.pop_front();
        sub->keys.pop_front();
        // A copy, so a Subscribe that swaps the handler during the call does not destroy the one
        // running. Calling it without mu lets the handler subscribe or unsubscribe.
        h = sub->handler;
      }
      if (h) Guard(opts.log, "mqtt handler", [&] { h(m); });
    }
    drainLater(sub);
  }

  // On the executor: subscribe every topic of the table again, then tell the owner.
  void restore(::mqtt::async_client& cli, bool reconnected) {
    std::vector<std::pair<std::string, int>> topics;
    {
      std::lock_guard lock(mu);
      for (const auto& [topic, sub] : subs) topics.emplace_back(topic, sub->qos);
    }
    std::vector<std::pair<std::string, ::mqtt::token_ptr>> pending;
    // The requests go out before the first wait, so the acknowledgements overlap rather than add
    // up. A topic that fails is logged and the rest go on.
    for (const auto& [topic, qos] : topics) {
      try {
        pending.emplace_back(topic, cli.subscribe(topic, qos));
      } catch (const std::exception& e) {
        if (opts.log) opts.log->Warn("restoring subscription {}: {}", topic, describe(e));
      }
    }
    std::size_t restored = 0;
    for (auto& [topic, tok] : pending) {
      try {
        if (tok->wait_for(opts.ack_timeout)) {
          ++restored;
        } else if (opts.log) {
          opts.log->Warn("restoring subscription {}: no acknowledgement within {} ms", topic,
                         opts.ack_timeout.count());
        }
      } catch (const std::exception& e) {
        if (opts.log) opts.log->Warn("restoring subscription {}: {}", topic, describe(e));
      }
    }
    if (opts.log) {
      opts.log->Info("{} to {}, {} of {} subscriptions restored",
                     reconnected ? "reconnected" : "connected", opts.url, restored, topics.size());
    }
    if (opts.on_connected) opts.on_connected(reconnected);
  }
};

thread_local const Shared* Shared::tl_running = nullptr;

}  // namespace

struct Client::Impl {
  Options opts;
  std::shared_ptr<Shared> shared;
  std::mutex mu;  // guards cli
  std::shared_ptr<::mqtt::async_client> cli;

  // Hands out a copy, so the caller's client stays alive while it waits for an acknowledgement,
  // even if Close or Connect changes the slot meanwhile.
  std::shared_ptr<::mqtt::async_client> client() {
    std::lock_guard lock(mu);
    return cli;
  }
};

// Fills in connection keys only; executor, log and the callbacks are left to the owner, and
// Connect fails without an executor.
Options OptionsFromConfig(const Config& section) {
  Options o;
  o.url = section.GetString("host");
  o.client_id = section.GetString("clientId");
  o.username = section.GetString("username");
  o.password = section.GetString("password");
  o.tls.ca_file = section.GetString("caFile");
  o.tls.cert_file = section.GetString("certFile");
  o.tls.key_file = section.GetString("keyFile");
  if (section.IsSet("keepAlive")) {
    const auto keep =
        std::chrono::duration_cast<std::chrono::seconds>(section.GetDuration("keepAlive"));
    // duration_cast cuts towards zero: 90.5 s becomes 90, while 500 ms becomes 0 and leaves the
    // default of 30 s.
    if (keep.count() > 0) o.keep_alive = keep;
  }
  return o;
}

Client::Client(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.client_id.empty()) options.client_id = "tavri-play-" + NewUUID().substr(0, 8);
  impl_->opts = options;
  impl_->shared = std::make_shared<Shared>(std::move(options));
}

Client::~Client() {
  Close();
}

Error Client::Connect() {
  const Options& o = impl_->opts;
  if (!o.executor) return Error::New("mqtt: no executor for message delivery");
  if (impl_->shared->closed) return Error::New("mqtt: client closed");
  std::shared_ptr<::mqtt::async_client> cli;
  try {
    cli = std::make_shared<::mqtt::async_client>(o.url, o.client_id);
  } catch (const std::exception& e) {
    return Errorf("mqtt: creating client for {}: {}", o.url, describe(e));
  }

  std::shared_ptr<Shared> shared = impl_->shared;
  // The client owns its callbacks, so a strong reference to it inside one would be a cycle that
  // keeps it alive for good.
  std::weak_ptr<::mqtt::async_client> weak_cli = cli;
  cli->set_message_callback([shared](::mqtt::const_message_ptr msg) {
    Guard(shared->opts.log, "mqtt message callback", [&] { shared->accept(msg); });
  });
  cli->set_connected_handler([shared, weak_cli](const std::string&) {
    Guard(shared->opts.log, "mqtt connected callback", [&] {
      if (shared->closed) return;
      // fetch_add returns the old count, 0 for the first connection and 1 for the next. The count
      // lives in Shared, so it goes on across a second Connect.
      const bool reconnected = shared->connections.fetch_add(1) > 0;
      // The task locks the client on the executor: if it holds the last
      // reference there, the client is destroyed there and not on Paho's thread.
      shared->post([shared, weak_cli, reconnected] {
        if (auto c = weak_cli.lock()) shared->restore(*c, reconnected);
      });
    });
  });
  cli->set_connection_lost_handler([shared](const std::string& cause) {
    Guard(shared->opts.log, "mqtt connection lost callback", [&] {
      if (!shared->closed)
        shared->logLater(Level::Warn, "connection to {} lost: {}", shared->opts.url, cause);
    });
  });

  ::mqtt::connect_options copts;
  copts.set_clean_session(true);
  copts.set_keep_alive_interval(o.keep_alive);
  copts.set_connect_timeout(o.connect_timeout);
  copts.set_automatic_reconnect(o.min_reconnect, o.max_reconnect);
  if (!o.username.empty()) copts.set_user_name(o.username);
  if (!o.password.empty()) copts.set_password(o.password);
  if (!o.tls.ca_file.empty() || !o.tls.cert_file.empty()) {
    ::mqtt::ssl_options ssl;
    if (!o.tls.ca_file.empty()) ssl.set_trust_store(o.tls.ca_file);
    if (!o.tls.cert_file.empty()) ssl.set_key_store(o.tls.cert_file);
    if (!o.tls.key_file.empty()) ssl.set_private_key(o.tls.key_file);
    ssl.set_enable_server_cert_auth(true);
    copts.set_ssl(std::move(ssl));
  }

  // In place before connecting: the connected callback's work (restoring,
  // the owner's on_connected) may subscribe before connect() returns here.
  std::shared_ptr<::mqtt::async_client> old;
  {
    std::lock_guard lock(impl_->mu);
    // A client from an earlier Connect is swapped out and disconnected first, as a broker drops
    // the older of two connections with one client id.
    old = std::exchange(impl_->cli, cli);
  }
  if (old) {
    try {
      old->disconnect(0)->wait_for(o.ack_timeout);
    } catch (const std::exception&) {
    }
  }
  Error err;
  try {
    auto tok = cli->connect(copts);
    // One second beyond Paho's own timeout, so that its more exact error can arrive first: with 10
    // s the wait is 11 s.
    if (!tok->wait_for(o.connect_timeout + std::chrono::seconds(1))) {
      err =
          Errorf("mqtt: connecting to {}: no answer within {} s", o.url, o.connect_timeout.count());
    }
  } catch (const std::exception& e) {
    err = Errorf("mqtt: connecting to {}: {}", o.url, describe(e));
  }
  if (err) {
    std::lock_guard lock(impl_->mu);
    if (impl_->cli == cli) impl_->cli = nullptr;
  }
  return err;
}

bool Client::Connected() const {
  std::shared_ptr<::mqtt::async_client> cli;
  {
    std::lock_guard lock(impl_->mu);
    cli = impl_->cli;
  }
  return cli && cli->is_connected();
}

Error Client::Publish(const std::string& topic, std::string_view payload, int qos, bool retained) {
  auto cli = impl_->client();
  if (!cli || impl_->shared->closed) return Errorf("publishing to {}: not connected", topic);
  try {
    auto tok = cli->publish(topic, payload.data(), payload.size(), qos, retained);
    // A timeout does not prove the message was lost; it may still reach the broker after the error
    // is returned.
    if (!tok->wait_for(impl_->opts.ack_timeout)) {
      return Errorf("publishing to {}: no acknowledgement within {} ms", topic,
                    impl_->opts.ack_timeout.count());
    }
  } catch (const std::exception& e) {
    return Errorf("publishing to {}: {}", topic, describe(e));
  }
  return {};
}

Error Client::Subscribe(const std::string& topic, int qos, Handler handler) {
  auto cli = impl_->client();
  if (!cli || impl_->shared->closed) return Errorf("subscribing to {}: not connected", topic);
  Shared& sh = *impl_->shared;
  std::shared_ptr<Subscription> sub;
  bool created = false;
  {
    // In the table before the SUBSCRIBE goes out: a reconnect in between
    // restores it, and the first message finds its handler.
    std::lock_guard lock(sh.mu);
    // operator[] makes an empty slot for a new topic. An existing one keeps its queue and draining
    // flag, so waiting messages go to the new handler.
    auto& slot = sh.subs[topic];
    if (!slot) {
      slot = std::make_shared<Subscription>();
      created = true;
    }
    slot->qos = qos;
    slot->handler = std::move(handler);
    sub = slot;
  }
  Error err;
  try {
    auto tok = cli->subscribe(topic, qos);
    if (!tok->wait_for(impl_->opts.ack_timeout)) {
      err = Errorf("subscribing to {}: no acknowledgement within {} ms", topic,
                   impl_->opts.ack_timeout.count());
    } else {
      const auto response = tok->get_subscribe_response();
      for (auto code : response.get_reason_codes()) {
        // MQTT 3.1.1 grants with codes 0 to 2 and refuses with 0x80.
        if (static_cast<int>(code) >= 0x80)
          err = Errorf("subscribing to {}: refused by the broker", topic);
      }
    }
  } catch (const std::exception& e) {
    err = Errorf("subscribing to {}: {}", topic, describe(e));
  }
  if (err && created) {
    std::lock_guard lock(sh.mu);
    auto it = sh.subs.find(topic);
    // Rolls back only an entry that this call made and that is still the one in the table. A topic
    // subscribed earlier stays, with the new handler and QoS.
    if (it != sh.subs.end() && it->second == sub) {
      sub->removed = true;
      sh.subs.erase(it);
    }
  }
  return err;
}

Error Client::Unsubscribe(const std::string& topic) {
  Shared& sh = *impl_->shared;
  {
    std::lock_guard lock(sh.mu);
    auto it = sh.subs.find(topic);
    if (it != sh.subs.end()) {
      // Done before the broker is asked, and kept even if that fails. The drain already due clears
      // the waiting messages; a handler now running is not awaited.
      it->second->removed = true;
      sh.subs.erase(it);
    }
  }
  auto cli = impl_->client();
  if (!cli || sh.closed) return Errorf("unsubscribing from {}: not connected", topic);
  try {
    auto tok = cli->unsubscribe(topic);
    if (!tok->wait_for(impl_->opts.ack_timeout)) {
      return Errorf("unsubscribing from {}: no acknowledgement within {} ms", topic,
                    impl_->opts.ack_timeout.count());
    }
  } catch (const std::exception& e) {
    return Errorf("unsubscribing from {}: {}", topic, describe(e));
  }
  return {};
}

void Client::Close() {
  if (!impl_) return;
  // Comes first, so that callbacks and tasks arriving during the steps below turn away.
  impl_->shared->markClosed();
  std::shared_ptr<::mqtt::async_client> cli;
  {
    std::lock_guard lock(impl_->mu);
    cli = std::move(impl_->cli);
  }
  {
    std::lock_guard lock(impl_->shared->mu);
    for (auto& [topic, sub] : impl_->shared->subs) {
      sub->removed = true;
      sub->queue.clear();
      sub->keys.clear();
    }
  }
  if (cli) {
    try {
      // Timeout 0: no quiesce period for work in flight.
      cli->disconnect(0)->wait_for(impl_->opts.ack_timeout);
    } catch (const std::exception&) {
      // Already disconnected (the broker is away): nothing more to close.
    }
  }
  // After the disconnect, so a restore waiting for acknowledgements ends soon.
  impl_->shared->waitIdle();
}

}  // namespace tavri::toolkit::mqtt
