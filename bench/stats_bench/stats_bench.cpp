// Usage-statistics refreshes against plain transactions on one hot row, in
// the same database and the same run. Every "info" report a device sends
// makes the report receiver call Accountant::RefreshDevice: one transaction
// that locks the single aggregate row, then the device's row, folds and
// writes both. Since every report in the system meets on that one row, the
// floor is what PostgreSQL does with the shortest transaction on one hot row
// through the same pool: BEGIN; UPDATE ... SET n = n + 1 WHERE id = 1; COMMIT.
//
// T threads, each playing its own share of D devices (stored, with their
// statistics rows, as an adoption leaves them), refresh for S seconds with
// changing source and volume; then the same T threads run the baseline for S
// seconds. Rounds alternate which side goes first. Prints each round and the
// medians. Afterwards the totals are checked: the aggregate must hold the
// sum over the devices, and each device exactly the time between its first
// and its last fold (no second counted twice, none lost). Figures are never
// judged: the exit status is 1 only when that check fails, a refresh or an
// update fails, or the set-up does.
//
//   stats_bench [--threads 8] [--devices 100] [--seconds 10] [--rounds 3]
// The database server is read from the env file named by TAVRI_SERVICES_ENV;
// without it the program exits 77 (skipped). It works in a database of its
// own, dropped at exit.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "business/analytics/accountant.hpp"
#include "business/analytics/repository.hpp"
#include "business/analytics/stats.hpp"
#include "business/device/repository.hpp"
#include "toolkit/database/db.hpp"
#include "toolkit/database/migration_files.hpp"
#include "toolkit/database/migrator.hpp"
#include "toolkit/database/pool.hpp"
#include "toolkit/database/settings.hpp"
#include "toolkit/database/tx.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/log/sink.hpp"
#include "toolkit/uuid.hpp"

namespace {

using namespace tavri;
namespace analytics = business::analytics;
namespace db = toolkit::database;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSkipped = 77;

struct Options {
  int threads = 8;
  int devices = 100;
  double seconds = 10;
  int rounds = 3;
};

[[noreturn]] void usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--threads T] [--devices D] [--seconds S] [--rounds R]\n", argv0);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(argv[0]);
    const char* v = argv[i + 1];
    if (a == "--threads") {
      o.threads = std::max(1, std::atoi(v));
    } else if (a == "--devices") {
      o.devices = std::max(1, std::atoi(v));
    } else if (a == "--seconds") {
      o.seconds = std::max(0.01, std::atof(v));
    } else if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(v));
    } else {
      usage(argv[0]);
    }
  }
  // A thread without a device of its own would have nothing to report.
  o.threads = std::min(o.threads, o.devices);
  return o;
}

std::optional<db::ConnSettings> loadDatabase() {
  const char* path = std::getenv("TAVRI_SERVICES_ENV");
  if (!path || !*path) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  for (const char* k :
       {"TAVRI_PG_HOST", "TAVRI_PG_PORT", "TAVRI_PG_USER", "TAVRI_PG_PASSWORD", "TAVRI_PG_DB"}) {
    if (kv[k].empty()) return std::nullopt;
  }
  return db::ConnSettings{
      "postgres",          kv["TAVRI_PG_HOST"],     std::atoi(kv["TAVRI_PG_PORT"].c_str()),
      kv["TAVRI_PG_USER"], kv["TAVRI_PG_PASSWORD"], kv["TAVRI_PG_DB"]};
}

// A database of this run's own, dropped (with its sessions) at exit.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(db::ConnSettings admin) : admin_(std::move(admin)) {
    name_ = "tavri_stats_bench_" + std::to_string(::getpid());
    pqxx::connection conn(admin_.ConnectionString());
    pqxx::nontransaction work(conn);
    work.exec("CREATE DATABASE " + work.quote_name(name_));
  }
  ~ScratchDatabase() {
    try {
      pqxx::connection conn(admin_.ConnectionString());
      pqxx::nontransaction work(conn);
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
  db::ConnSettings admin_;
  std::string name_;
};

// A set-up step failed: unwinds to main, so the scratch database is dropped.
struct SetupFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const char* what, const Error& err) {
  throw SetupFailed(std::string(what) + ": " + err.Text());
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1,
                    static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One side of a round: every thread repeats its operation until the time is
// up (an operation under way then is finished and counted).
struct Side {
  long done = 0;
  long failed = 0;
  double seconds = 0;
  std::vector<double> ms;  // each operation's time
  std::string first_error;
  double PerSecond() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
};

template <class Op>
Side runSide(int threads, double seconds, Op op) {
  struct PerThread {
    long done = 0, failed = 0;
    std::vector<double> ms;
    std::string error;
  };
  std::vector<PerThread> per(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  SteadyClock::time_point deadline;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      PerThread& mine = per[static_cast<std::size_t>(t)];
      mine.ms.reserve(1 << 14);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      while (SteadyClock::now() < deadline) {
        const auto t0 = SteadyClock::now();
        Error err = op(t);
        mine.ms.push_back(
            std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        if (err) {
          // A failing thread stops: one error says it, a flood would not.
          ++mine.failed;
          mine.error = err.Text();
          break;
        }
        ++mine.done;
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = SteadyClock::now();
  deadline = start + std::chrono::duration_cast<SteadyClock::duration>(
                         std::chrono::duration<double>(seconds));
  go.store(true);
  for (auto& th : pool) th.join();
  Side s;
  s.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  for (auto& p : per) {
    s.done += p.done;
    s.failed += p.failed;
    s.ms.insert(s.ms.end(), p.ms.begin(), p.ms.end());
    if (s.first_error.empty()) s.first_error = p.error;
  }
  return s;
}

// The report each device sends next: the four sources the statistics know
// and a volume that moves, so every fold credits a state that then changes.
struct Reporter {
  struct State {
    const char* source;
    const char* service;
  };
  static constexpr State kStates[] = {{analytics::kLineIn, ""},
                                      {analytics::kSpeakers, ""},
                                      {analytics::kStreaming, analytics::kAirplay},
                                      {analytics::kStreaming, analytics::kSpotify}};
  std::vector<business::device::Device> devices;  // this thread's own
  std::vector<long> sent;
  std::size_t next = 0;

  business::device::Device& Next() {
    const std::size_t i = next++ % devices.size();
    business::device::Device& d = devices[i];
    const long k = sent[i]++;
    const State& s = kStates[static_cast<std::size_t>(k) % std::size(kStates)];
    d.Info.Source = s.source;
    d.Info.Service = s.service;
    d.Info.Volume = (k * 7 + static_cast<long>(i)) % 101;
    return d;
  }
};

using Nanos = analytics::Nanos;

Nanos mapSum(const analytics::LevelMap& m) {
  Nanos sum = 0;
  if (m) {
    for (const auto& [level, n] : *m) sum += n;
  }
  return sum;
}

void mapAdd(std::map<std::int64_t, Nanos>& into, const analytics::LevelMap& m) {
  if (m) {
    for (const auto& [level, n] : *m) into[level] += n;
  }
}

std::map<std::int64_t, Nanos> mapOf(const analytics::LevelMap& m) {
  return m ? *m : std::map<std::int64_t, Nanos>{};
}

Nanos since(analytics::Time first, analytics::Time last) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(last - first).count();
}

// The totals as they must be after any number of refreshes: the aggregate
// is the sum over the devices in every column, and every device has been
// credited, in each of source, volume and the three equaliser bands, exactly
// the time from its first fold to its last (surround is never known, so 0).
// Returns the problems found; none is success.
std::vector<std::string> checkTotals(analytics::Repo& repo,
                                     const std::map<std::string, analytics::Time>& first) {
  std::vector<std::string> problems;
  auto agg = repo.GetAggregate();
  if (!agg) return {"reading the aggregate: " + agg.Err().Text()};
  auto devs = repo.GetAllDevAnalytics();
  if (!devs) return {"reading the device rows: " + devs.Err().Text()};
  if (devs->size() != first.size()) {
    problems.push_back("device rows: " + std::to_string(devs->size()) + ", expected " +
                       std::to_string(first.size()));
  }

  analytics::AggregateSource src;
  analytics::AggregateSurround sur;
  std::map<std::int64_t, Nanos> vol, bass, treble, balance;
  for (const auto& d : *devs) {
    src.LineIn += d.Source.LineIn;
    src.Speakers += d.Source.Speakers;
    src.Airplay += d.Source.Streaming.Airplay;
    src.Spotify += d.Source.Streaming.Spotify;
    sur.Surround += d.Surround.Surround;
    sur.Stereo += d.Surround.Stereo;
    sur.Mono += d.Surround.Mono;
    mapAdd(vol, d.Volume.VolumeLevel);
    mapAdd(bass, d.EQ.Bass.Level);
    mapAdd(treble, d.EQ.Treble.Level);
    mapAdd(balance, d.EQ.Balance.Level);

    const auto f = first.find(d.DeviceID);
    if (f == first.end()) {
      problems.push_back("a statistics row of an unknown device " + d.DeviceID);
      continue;
    }
    const Nanos source = d.Source.LineIn + d.Source.Speakers + d.Source.Streaming.Airplay +
                         d.Source.Streaming.Spotify;
    const struct {
      const char* part;
      Nanos credited;
      analytics::Time last;
    } parts[] = {
        {"source", source, d.Source.LastUpdated},
        {"volume", mapSum(d.Volume.VolumeLevel), d.Volume.LastUpdated},
        {"bass", mapSum(d.EQ.Bass.Level), d.EQ.Bass.LastUpdated},
        {"treble", mapSum(d.EQ.Treble.Level), d.EQ.Treble.LastUpdated},
        {"balance", mapSum(d.EQ.Balance.Level), d.EQ.Balance.LastUpdated},
    };
    for (const auto& p : parts) {
      const Nanos span = since(f->second, p.last);
      if (p.credited != span) {
        problems.push_back("device " + d.DeviceID + " " + p.part + ": credited " +
                           std::to_string(p.credited) + " ns over " + std::to_string(span) +
                           " ns between its first and last fold");
      }
    }
    if (d.Surround.Surround + d.Surround.Stereo + d.Surround.Mono != 0) {
      problems.push_back("device " + d.DeviceID + ": surround credited without a setting");
    }
  }

  const auto compare = [&](const char* what, Nanos in_agg, Nanos summed) {
    if (in_agg != summed) {
      problems.push_back(std::string("aggregate ") + what + ": " + std::to_string(in_agg) +
                         " ns, the devices sum to " + std::to_string(summed) + " ns");
    }
  };
  compare("line_in", agg->Source.LineIn, src.LineIn);
  compare("speakers", agg->Source.Speakers, src.Speakers);
  compare("airplay", agg->Source.Airplay, src.Airplay);
  compare("spotify", agg->Source.Spotify, src.Spotify);
  compare("surround", agg->Surround.Surround, sur.Surround);
  compare("stereo", agg->Surround.Stereo, sur.Stereo);
  compare("mono", agg->Surround.Mono, sur.Mono);
  const auto compareMap = [&](const char* what, const analytics::LevelMap& in_agg,
                              const std::map<std::int64_t, Nanos>& summed) {
    if (mapOf(in_agg) != summed) {
      problems.push_back(std::string("aggregate ") + what + ": " + std::to_string(mapSum(in_agg)) +
                         " ns in " + std::to_string(mapOf(in_agg).size()) +
                         " levels, the devices sum to " +
                         std::to_string(mapSum(analytics::LevelMap(summed))) + " ns in " +
                         std::to_string(summed.size()) + " levels");
    }
  };
  compareMap("volume_level", agg->VolumeLevel, vol);
  compareMap("bass_level", agg->EQ.Bass, bass);
  compareMap("treble_level", agg->EQ.Treble, treble);
  compareMap("balance_level", agg->EQ.Balance, balance);
  return problems;
}

int run(const Options& opt, const db::ConnSettings& pg) {
  // Errors only: the figures stay readable, failures still show.
  auto log = [](const std::string& topic) {
    return std::make_shared<toolkit::Logger>(
        topic, toolkit::Level::Error,
        std::vector<std::shared_ptr<toolkit::Sink>>{toolkit::StdoutSink::Instance()});
  };

  std::optional<ScratchDatabase> scratch;
  try {
    scratch.emplace(pg);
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
    if (Error err = m.Value()->EnsureMigrations()) fail("migrating", err);
  }
  db::PoolOptions pool_options;
  // Both sides wait on the row, never on the pool.
  pool_options.max_size =
      std::max(pool_options.max_size, static_cast<std::size_t>(opt.threads) + 1);
  auto db_log = log("db");
  db::DB database(db::Pool::New(scratch->Settings().ConnectionString(), pool_options, db_log),
                  db_log);

  std::string server_version = "?";
  if (auto v = database.First("SHOW server_version")) server_version = (*v)[0].c_str();

  // What start-up and adoption leave: the aggregate row, then per device its
  // stored record and an empty statistics row.
  analytics::Repo stats(database);
  if (Error err = analytics::InitAggregate(stats, [] { return toolkit::NewUUID(); })) {
    fail("creating the aggregate row", err);
  }
  business::device::Repo devices(database, nullptr, nullptr, nullptr);
  std::vector<Reporter> reporters(static_cast<std::size_t>(opt.threads));
  for (int i = 0; i < opt.devices; ++i) {
    business::device::Device d;
    d.ID = toolkit::NewUUID();
    d.Name = "bench-" + std::to_string(i);
    char mac[13];
    std::snprintf(mac, sizeof mac, "02BE%08X", static_cast<unsigned>(i));
    d.Mac = mac;
    d.IP = "127.0.0.9";
    d.Platform = "TPL-PORT";
    d.SysID = "aa04";
    d.Firmware = "4.2.1";
    d.State = business::device::kConnected;
    if (Error err = devices.Create(d)) fail("seeding a device", err);
    if (Error err = stats.CreateDev(d.ID)) fail("creating a statistics row", err);
    Reporter& r = reporters[static_cast<std::size_t>(i % opt.threads)];
    r.devices.push_back(std::move(d));
    r.sent.push_back(0);
  }

  analytics::Accountant accountant({log("analytics"), &database, &stats});

  // The first report of each device starts its totals (nothing credited yet);
  // the time it records is where the check afterwards counts from.
  std::map<std::string, analytics::Time> first;
  for (auto& r : reporters) {
    for (std::size_t i = 0; i < r.devices.size(); ++i) {
      auto row = accountant.RefreshDevice(r.Next());
      if (!row) fail("first refresh", row.Err());
      first[row->DeviceID] = row->Source.LastUpdated;
    }
  }

  if (auto made =
          database.Exec("CREATE TABLE stats_bench_hot (id integer PRIMARY KEY, n bigint NOT NULL)");
      !made) {
    fail("creating the hot-row table", made.Err());
  }
  if (auto row = database.Create("INSERT INTO stats_bench_hot (id, n) VALUES (1, 0)"); !row) {
    fail("inserting the hot row", row.Err());
  }

  auto refresh = [&](int t) -> Error {
    Reporter& r = reporters[static_cast<std::size_t>(t)];
    return accountant.Receiver().RefreshDevice(r.Next());
  };
  auto baseline = [&](int) -> Error {
    auto begun = database.Begin();
    if (!begun) return begun.Err();
    db::Tx tx(*begun, db_log);
    return tx.Execute([&tx]() -> Error {
      auto rows = tx.Update("UPDATE stats_bench_hot SET n = n + 1 WHERE id = 1");
      if (!rows) return rows.Err();
      if (*rows != 1) return Error::New("the hot row is gone");
      return {};
    });
  };

  std::printf(
      "PostgreSQL %s; %d devices with statistics rows, %d threads (each its own devices), "
      "%.1f s per side, %d rounds\n",
      server_version.c_str(), opt.devices, opt.threads, opt.seconds, opt.rounds);

  std::vector<double> refreshes_s, baseline_s, ratios;
  long refreshes_total = 0, updates_total = 0;
  bool failed = false;
  const auto report = [&](const char* what, const Side& s) {
    std::printf("  %-9s %8ld in %5.2f s = %8.1f/s  (each: p50 %6.2f ms, p99 %7.2f ms)\n", what,
                s.done, s.seconds, s.PerSecond(), quantile(s.ms, 0.50), quantile(s.ms, 0.99));
    if (s.failed) {
      std::printf("  %s: %ld threads stopped on an error, the first: %s\n", what, s.failed,
                  s.first_error.c_str());
      failed = true;
    }
  };
  for (int round = 0; round < opt.rounds; ++round) {
    // Alternate the order so neither side always meets a warmer server.
    const bool refreshes_first = round % 2 == 0;
    Side ref, base;
    if (refreshes_first) {
      ref = runSide(opt.threads, opt.seconds, refresh);
      base = runSide(opt.threads, opt.seconds, baseline);
    } else {
      base = runSide(opt.threads, opt.seconds, baseline);
      ref = runSide(opt.threads, opt.seconds, refresh);
    }
    refreshes_total += ref.done;
    updates_total += base.done;
    const double ratio = base.PerSecond() > 0 ? ref.PerSecond() / base.PerSecond() : 0;
    std::printf("round %d (%s first):\n", round + 1, refreshes_first ? "refreshes" : "baseline");
    report("refreshes", ref);
    report("baseline", base);
    std::printf("  ratio refreshes/baseline %.3f\n", ratio);
    refreshes_s.push_back(ref.PerSecond());
    baseline_s.push_back(base.PerSecond());
    ratios.push_back(ratio);
  }
  std::printf("median: refreshes %.1f/s, baseline updates %.1f/s, ratio refreshes/baseline %.3f\n",
              median(refreshes_s), median(baseline_s), median(ratios));

  // Correctness, not speed: nothing may be counted twice or lost.
  std::vector<std::string> problems = checkTotals(stats, first);
  if (auto n = database.First("SELECT n FROM stats_bench_hot WHERE id = 1")) {
    const long stored = (*n)[0].as<long>();
    if (stored != updates_total) {
      problems.push_back("hot row: n = " + std::to_string(stored) + " after " +
                         std::to_string(updates_total) + " committed updates");
    }
  } else {
    problems.push_back("reading the hot row: " + n.Err().Text());
  }
  if (!problems.empty()) {
    std::printf("totals check FAILED (%zu problems):\n", problems.size());
    for (std::size_t i = 0; i < problems.size() && i < 20; ++i) {
      std::printf("  %s\n", problems[i].c_str());
    }
    failed = true;
  } else {
    std::printf(
        "totals check: after %ld refreshes the aggregate is the sum over the %d devices in every "
        "column, each device holds exactly the time between its first and last fold; the hot "
        "row counted all %ld updates\n",
        refreshes_total + opt.devices, opt.devices, updates_total);
  }
  database.Close();
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const auto pg = loadDatabase();
  if (!pg) {
    std::fprintf(stderr,
                 "skipped: no services (start scripts/services.sh, set TAVRI_SERVICES_ENV)\n");
    return kSkipped;
  }
  try {
    return run(opt, *pg);
  } catch (const SetupFailed& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
