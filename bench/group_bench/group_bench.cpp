// Group create and a group volume action through the group core, against the
// real PostgreSQL and mosquitto of scripts/services.sh, beside the same
// number of QoS 1 publishes through the service's MQTT client alone. Prints
// each round, the medians and the ratios. Measured, never asserted.
//
//   group_bench [-n 100] [--rounds 5]
// The services are read from the env file named by TAVRI_SERVICES_ENV; without
// it the program exits 77 (skipped).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <string>
#include <vector>

#include "business/device/actions.hpp"
#include "business/device/mqtt_client.hpp"
#include "business/device/repository.hpp"
#include "business/group/core.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/database/migration_files.hpp"
#include "toolkit/database/migrator.hpp"
#include "toolkit/database/pool.hpp"
#include "toolkit/database/settings.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/log/sink.hpp"
#include "toolkit/net/runtime.hpp"
#include "toolkit/net/timers.hpp"
#include "toolkit/uuid.hpp"

namespace {

using namespace tavri;
using SteadyClock = std::chrono::steady_clock;
namespace db = toolkit::database;

constexpr int kSkipped = 77;

struct Services {
  db::ConnSettings pg;
  std::string mqtt_url;
};

// An unset or empty variable, a file that can't be opened and a missing setting all return
// nullopt, so main treats each of them as a skip rather than as a failure.
std::optional<Services> loadServices() {
  const char* path = std::getenv("TAVRI_SERVICES_ENV");
  if (!path || !*path) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // The npos test comes first, so a blank line is skipped before line[0] is looked at. The split
    // is at the first '=', which leaves later ones in the value.
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string v = line.substr(eq + 1);
    // One surrounding pair of single quotes is removed: 'abc' has size 5, and substr(1, 3) leaves
    // abc. The size test keeps a lone quote, which is both front and back, from being taken for a
    // pair.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  for (const char* k : {"TAVRI_PG_HOST", "TAVRI_PG_PORT", "TAVRI_PG_USER", "TAVRI_PG_PASSWORD",
                        "TAVRI_PG_DB", "TAVRI_MQTT_HOST", "TAVRI_MQTT_PORT"}) {
    // operator[] adds an empty string for an absent key, so a missing setting and an empty one are
    // refused alike.
    if (kv[k].empty()) return std::nullopt;
  }
  Services s;
  s.pg = db::ConnSettings{
      "postgres",          kv["TAVRI_PG_HOST"],     std::atoi(kv["TAVRI_PG_PORT"].c_str()),
      kv["TAVRI_PG_USER"], kv["TAVRI_PG_PASSWORD"], kv["TAVRI_PG_DB"]};
  s.mqtt_url = "tcp://" + kv["TAVRI_MQTT_HOST"] + ":" + kv["TAVRI_MQTT_PORT"];
  return s;
}

// A database of this run's own, dropped (with its sessions) at exit.
class ScratchDatabase {
 public:
  // Throws if connecting or creating fails. The destructor does not run for a half-built object,
  // so no drop is attempted then.
  explicit ScratchDatabase(db::ConnSettings admin) : admin_(std::move(admin)) {
    name_ = "tavri_group_bench_" + std::to_string(::getpid());
    pqxx::connection conn(admin_.ConnectionString());
    // PostgreSQL refuses CREATE DATABASE and DROP DATABASE inside a transaction block, hence
    // nontransaction here and in the destructor.
    pqxx::nontransaction work(conn);
    work.exec("CREATE DATABASE " + work.quote_name(name_));
  }
  ~ScratchDatabase() {
    // An exception leaving a destructor would end the program, so a failed drop is printed with
    // the database name instead.
    try {
      pqxx::connection conn(admin_.ConnectionString());
      pqxx::nontransaction work(conn);
      // A plain DROP DATABASE fails while sessions are connected to it; FORCE ends those sessions
      // first.
      work.exec("DROP DATABASE IF EXISTS " + work.quote_name(name_) + " WITH (FORCE)");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "dropping %s: %s\n", name_.c_str(), e.what());
    }
  }
  db::ConnSettings Settings() const {
    db::ConnSettings s = admin_;
    s.db = name_;
    return s;
  }

 private:
  // Stays pointed at the database given by the services file: PostgreSQL can't drop the database a
  // session is connected to, so create and drop both go through this one.
  db::ConnSettings admin_;
  std::string name_;
};

// Every member is CONNECTED, so its action service is the plain one.
class DirectServices final : public business::group::MachineProvider {
 public:
  explicit DirectServices(std::shared_ptr<business::device::Publisher> publisher)
      : publisher_(std::move(publisher)) {}
  // Builds a new service on each call from the device's platform and MAC, without looking at its
  // state. The services share one publisher, the same MQTT client that the bare publishes use, so
  // both sides of the comparison go over one connection.
  Result<std::unique_ptr<business::device::MQTTService>> ActionService(
      const business::device::Device& d) override {
    auto svc = business::device::NewMQTTService(publisher_, d.Platform, d.Mac);
    if (!svc) return svc.Err();
    return std::make_unique<business::device::MQTTService>(std::move(*svc));
  }

 private:
  std::shared_ptr<business::device::Publisher> publisher_;
};

// Twelve upper-case hex digits unique to this run: actions are retained on
// the broker, so every run speaks to devices of its own.
std::string runMac() {
  std::string hex;
  for (char c : toolkit::NewUUID()) {
    if (c != '-') hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // A UUID without its dashes has 32 hex digits, of which ten are used: 1f2e3d4c-5b6a-... becomes
  // 021F2E3D4C5B.
  return "02" + hex.substr(0, 10);
}

// Takes its argument by value, so the caller's samples keep their round order. An even count gives
// the upper of the two middle values, not their mean: 1, 2, 3, 4 gives index 2, which is 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double msSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

[[noreturn]] void fail(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int n = 100;
  int rounds = 5;
  // Reads flag and value in pairs. atoi yields 0 for text that is not a number and max raises that
  // to 1, so there is at least one device to divide by and one round to take a median of.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "-n") n = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const auto svc = loadServices();
  if (!svc) {
    std::fprintf(stderr,
                 "skipped: no services (start scripts/services.sh, set TAVRI_SERVICES_ENV)\n");
    return kSkipped;
  }

  // Errors only: the figures stay readable, failures still show.
  auto log = [](const std::string& topic) {
    return std::make_shared<toolkit::Logger>(
        topic, toolkit::Level::Error,
        std::vector<std::shared_ptr<toolkit::Sink>>{toolkit::StdoutSink::Instance()});
  };

  // An optional lets the throwing constructor run inside the try while the object lives until main
  // returns. Being declared before the pool and the MQTT client, it is destroyed after them.
  std::optional<ScratchDatabase> scratch;
  try {
    scratch.emplace(svc->pg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "creating the database: %s\n", e.what());
    return 1;
  }
  {
    auto files = db::MigrationFiles::Read(TAVRI_MIGRATIONS_DIR);
    if (!files) fail("reading migrations", files.Err());
    auto m = db::Migrator::New(log("migrator"), scratch->Settings(), TAVRI_MIGRATIONS_DIR,
                               files->Latest());
    if (!m) fail("migrator", m.Err());
    // The schema has to be in place before the repository stores the first device below.
    if (Error err = m.Value()->EnsureMigrations()) fail("migrating", err);
  }
  db::DB database(
      db::Pool::New(scratch->Settings().ConnectionString(), db::PoolOptions{}, log("db")),
      log("db"));

  toolkit::net::Runtime runtime{1, 1};
  toolkit::net::Runtime mqtt_runtime{1, 1};
  business::device::MqttClientOptions mo;
  mo.connection.url = svc->mqtt_url;
  // The lambda holds mqtt_runtime by reference, so that runtime must outlive the client. It is
  // declared earlier for that reason and stopped after Close() at the end.
  mo.connection.executor = [&mqtt_runtime](std::function<void()> fn) {
    mqtt_runtime.Post(std::move(fn));
  };
  mo.keeper.timers = toolkit::net::Timers(runtime);
  mo.log = log("mqtt");
  auto mqtt = std::make_shared<business::device::MqttClient>(std::move(mo));
  if (Error err = mqtt->Connect()) fail("connecting to the broker", err);

  business::device::Repo devices(database, nullptr, nullptr, nullptr);
  std::vector<business::device::Device> seeded;
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    business::device::Device d;
    d.ID = toolkit::NewUUID();
    d.Name = "bench-" + std::to_string(i);
    d.Mac = runMac();
    d.IP = "127.0.0.9";
    d.Platform = "TPL-PORT";
    d.SysID = "aa04";
    d.Firmware = "4.2.1";
    d.State = business::device::kConnected;
    d.Username = "ubnt";
    if (Error err = devices.Create(d)) fail("seeding a device", err);
    // The ID is copied before d is moved from on the next line. ids goes to the core, while seeded
    // supplies the topics and the member list for the bare publishes.
    ids.push_back(d.ID);
    seeded.push_back(std::move(d));
  }

  DirectServices machines(mqtt);
  business::group::CoreDeps deps;
  deps.log = log("groups");
  // The core is given raw pointers to locals of main, so these must be declared before it and thus
  // destroyed after it.
  deps.db = &database;
  deps.devices = &devices;
  deps.machines = &machines;
  business::group::Core core(std::move(deps));

  // The publishes beside: the same actions, topics and payload shapes the
  // core sends, without the database work around them.
  business::device::MqttGroup shape;
  shape.group_id = toolkit::NewUUID();
  shape.name = "Bench";
  shape.multicast_ip = "239.1.2.3";
  shape.multicast_port = 3567;
  shape.dev_count = n;
  // The group message lists all members and goes to each of them, so its volume grows with the
  // square of n: 100 devices mean 100 messages of 100 entries. It is built once, outside the timed
  // sections.
  for (const auto& d : seeded) shape.dev_info.push_back({d.Platform, d.Mac, d.Name, d.IP});
  const business::device::Json groups_payload = business::device::Json::array({shape.ToJson()});
  std::vector<std::string> topics;
  for (const auto& d : seeded) topics.push_back(business::device::ActionTopic(d.Platform, d.Mac));
  auto publish = [&](const std::string& topic, const char* action, bool retained,
                     const business::device::Json& payload) {
    if (auto r = mqtt->Publish(topic, action, retained, payload); !r) fail("publishing", r.Err());
  };

  std::printf(
      "%d stored CONNECTED devices, %d rounds; publishes are QoS 1, each waiting for its "
      "PUBACK\n",
      n, rounds);
  std::vector<double> t_create, t_create_pub, t_volume, t_volume_pub;
  for (int r = 0; r < rounds; ++r) {
    std::string group_id;
    // The clock is read before the result is checked, so error handling stays out of the figure.
    // The group_id set here is what volume and the final Delete work on.
    auto create = [&] {
      const auto t0 = SteadyClock::now();
      auto id = core.Create({"Bench " + std::to_string(r), ids});
      t_create.push_back(msSince(t0));
      if (!id) fail("group create", id.Err());
      group_id = *id;
    };
    // Sends three messages per device, one after another, which is the 3 * n printed below: 300
    // for 100 devices.
    auto createPub = [&] {
      const auto t0 = SteadyClock::now();
      for (const auto& t : topics) {
        publish(t, "set_audio_src", true, {{"source", "streaming"}});
        publish(t, "set_volume", true, {{"volume", 50}, {"info_sync", true}});
        publish(t, "set_groups", false, groups_payload);
      }
      t_create_pub.push_back(msSince(t0));
    };
    auto volume = [&] {
      const auto t0 = SteadyClock::now();
      // Carries the same volume and info_sync values as volumePub, so the two timings cover the
      // same action.
      Error err = core.Action(R"({"volume": 30, "info_sync": false})", group_id, "volume");
      t_volume.push_back(msSince(t0));
      if (err) fail("group volume", err);
    };
    auto volumePub = [&] {
      const auto t0 = SteadyClock::now();
      for (const auto& t : topics)
        publish(t, "set_volume", true, {{"volume", 30}, {"info_sync", false}});
      t_volume_pub.push_back(msSince(t0));
    };
    // Alternate the order so neither side always meets a warmer broker.
    if (r % 2 == 0) {
      create();
      createPub();
      volume();
      volumePub();
    } else {
      // Whichever side goes first, create must stay ahead of volume, which needs the new group's
      // id.
      createPub();
      create();
      volumePub();
      volume();
    }
    // Deleted outside the timed sections, so the next round creates its group without this one
    // still present.
    if (Error err = core.Delete(group_id)) fail("group delete", err);
    std::printf(
        "round %d: create %.1f ms, %d publishes %.1f ms; volume %.1f ms, %d publishes %.1f ms\n",
        r + 1, t_create.back(), 3 * n, t_create_pub.back(), t_volume.back(), n,
        t_volume_pub.back());
  }
  // A ratio of 1 would mean the core costs no more than its publishes. With medians of 240 ms for
  // create and 200 ms for 300 publishes, it is 1.20, and 100 members make 2.40 ms each.
  const double mc = median(t_create), mcp = median(t_create_pub);
  const double mv = median(t_volume), mvp = median(t_volume_pub);
  std::printf(
      "median: create %.1f ms (%.2f ms/member), %d publishes %.1f ms, ratio create/publishes "
      "%.2f\n",
      mc, mc / n, 3 * n, mcp, mcp > 0 ? mc / mcp : 0.0);
  std::printf(
      "median: volume %.1f ms (%.2f ms/member), %d publishes %.1f ms, ratio volume/publishes "
      "%.2f\n",
      mv, mv / n, n, mvp, mvp > 0 ? mv / mvp : 0.0);
  // The client is closed while the runtimes that carry its callbacks and timers are still running;
  // they are stopped afterwards.
  mqtt->Close();
  runtime.Stop();
  mqtt_runtime.Stop();
  return 0;
}
