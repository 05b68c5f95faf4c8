// Publishes N device actions through the service's MQTT client (action
// service -> DCPv4 request in binme -> QoS 1, waiting for each PUBACK) and
// the same N publishes of the same bytes with plain Paho, against the real
// broker, in one run. Prints both times and the ratio. Measured, never
// asserted.
//
//   mqtt_bench [--url tcp://127.0.0.1:PORT] [-n 500] [--rounds 5]
// Without --url the broker of scripts/services.sh is read from the env file
// named by TAVRI_SERVICES_ENV (default .services/services.env).
#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "business/device/actions.hpp"
#include "business/device/mqtt_client.hpp"
#include "toolkit/uuid.hpp"

namespace {

using namespace tavri;
using Clock = std::chrono::steady_clock;

std::string brokerFromEnv() {
  const char* p = std::getenv("TAVRI_SERVICES_ENV");
  std::ifstream in(p && *p ? p : ".services/services.env");
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (kv["TAVRI_MQTT_HOST"].empty() || kv["TAVRI_MQTT_PORT"].empty()) return "";
  return "tcp://" + kv["TAVRI_MQTT_HOST"] + ":" + kv["TAVRI_MQTT_PORT"];
}

// The client's executor: one thread running posted tasks in order. Actions
// post nothing; it runs the connection work only.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  int n = 500;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--url") url = argv[i + 1];
    if (a == "-n") n = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (url.empty()) url = brokerFromEnv();
  if (url.empty()) {
    std::fprintf(stderr, "no broker: start scripts/services.sh or pass --url\n");
    return 2;
  }

  Worker worker;
  business::device::MqttClientOptions o;
  o.connection.url = url;
  o.connection.executor = [&worker](std::function<void()> fn) { worker.Post(std::move(fn)); };
  // The actions measured register no promise: their timers never start.
  o.keeper.timers = [](toolkit::Duration, std::function<void()>) {
    return std::function<void()>([] {});
  };
  auto ours = std::make_shared<business::device::MqttClient>(o);
  if (Error err = ours->Connect()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  const std::string mac = "BE" + toolkit::NewUUID().substr(0, 8);
  auto service = business::device::NewMQTTService(ours, "FEN", mac);
  const std::string topic = service->Topic();

  // The baseline sends the very bytes an action is on the wire.
  auto sample = wire::dcpv4::Request::New("set_player");
  sample.SetPayload(business::device::Json{{"action", "play"}});
  const auto bytes = *sample.Message().Binme().Build();
  const std::string payload(bytes.begin(), bytes.end());

  mqtt::async_client plain(url, "mqtt-bench-plain-" + toolkit::NewUUID().substr(0, 8));
  mqtt::connect_options copts;
  copts.set_clean_session(true);
  plain.connect(copts)->wait();

  std::printf("broker %s, %d publishes of %zu bytes per run, QoS 1, each waiting for its PUBACK\n",
              url.c_str(), n, payload.size());
  // What the service adds before Paho sees the bytes: id, header, binme.
  {
    const auto t0 = Clock::now();
    std::size_t total = 0;
    for (int i = 0; i < n; ++i) {
      auto r = wire::dcpv4::Request::New("set_player");
      r.SetPayload(business::device::Json{{"action", "play"}});
      total += r.Message().Binme().Build()->size();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("encoding alone: %.2f ms for %d actions (%.1f us each, %zu bytes)\n", ms, n,
                ms * 1000 / n, total);
  }
  std::vector<double> t_ours, t_plain;
  for (int r = 0; r < rounds; ++r) {
    auto runOurs = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < n; ++i) {
        if (!service->Playback("play")) {
          std::fprintf(stderr, "publish failed\n");
          std::exit(1);
        }
      }
      t_ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    auto runPlain = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < n; ++i)
        plain.publish(topic, payload.data(), payload.size(), 1, false)->wait();
      t_plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    // Alternate the order so neither side always runs on a warmer broker.
    if (r % 2 == 0) {
      runOurs();
      runPlain();
    } else {
      runPlain();
      runOurs();
    }
    std::printf("round %d: ours %.1f ms, plain Paho %.1f ms\n", r + 1, t_ours.back(),
                t_plain.back());
  }
  const double mo = median(t_ours), mp = median(t_plain);
  std::printf(
      "median: ours %.1f ms (%.1f us/action), plain Paho %.1f ms (%.1f us/publish), ratio "
      "ours/plain %.2f\n",
      mo, mo * 1000 / n, mp, mp * 1000 / n, mp > 0 ? mo / mp : 0.0);
  plain.disconnect()->wait();
  ours->Close();
  return 0;
}
