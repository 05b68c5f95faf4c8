/*
 * Loads the configuration and hands out one logger per topic, built on first request from the
 * "log" section. Load reports a bad configuration as an error, while New prints it and exits. The
 * constructor sets the container's error hook before a logger can be requested, and a mutex guards
 * the creation of loggers.
 */
#include "framework/core/core.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "toolkit/log/rotating_file.hpp"
#include "toolkit/quote.hpp"

namespace tavri::framework {
namespace {

toolkit::RotationPolicy policyOf(const toolkit::Config& log) {
  return toolkit::RotatingFile::Policy(log.GetInt("maxSize"), log.GetInt("maxBackups"),
                                       log.GetInt("maxAge"));
}

// Reports an unknown level name once per name; such a logger is nearly silent.
toolkit::Level levelOf(const std::string& name) {
  if (auto level = toolkit::ParseLevel(name)) return *level;
  static std::mutex mu;
  static std::string reported;
  std::lock_guard lock(mu);
  if (reported != name) {
    reported = name;
    std::fprintf(stderr, "log: unknown level %s, logging at panic level only\n", Quote(name).c_str());
  }
  return toolkit::Level::Panic;
}

}  // namespace

Core::Core(toolkit::Config config) : config_(std::move(config)) {
  log_ = config_.Sub("log").value_or(toolkit::Config());
  const std::string error_log = log_.GetString("errorLog");
  std::vector<std::shared_ptr<toolkit::Sink>> hooks;
  // Without an errorLog path the hook list stays empty and no shared error file is set up.
  if (!error_log.empty()) {
    hooks.push_back(std::make_shared<toolkit::RotatingFile>(error_log, policyOf(log_)));
  }
  container_.SetErrorHook(std::move(hooks));
}

Result<std::unique_ptr<Core>> Core::Load(const std::string& config_path) {
  auto config = toolkit::Config::LoadFile(config_path);
  if (!config) return config.Err();
  // The constructor can throw while it reads the "log" settings; the exception becomes an ordinary
  // error here.
  try {
    return std::make_unique<Core>(std::move(config).Value());
  } catch (const toolkit::ConfigError& e) {
    return Error::New(e.what());
  }
}

std::unique_ptr<Core> Core::New(const std::string& config_path) {
  auto core = Load(config_path);
  if (!core) {
    std::fprintf(stderr, "core/loadConfig: %s\n", Quote(core.Err().Text()).c_str());
    std::exit(1);
  }
  return std::move(core).Value();
}

std::shared_ptr<toolkit::Logger> Core::Logger(const std::string& topic, bool hook) {
  // Held from the lookup to the Add, so two threads asking for the same new topic get the same
  // logger and its file is opened once.
  std::lock_guard lock(mu_);
  // An existing logger is returned as it is; the hook argument counts only when the topic is
  // created.
  if (auto existing = container_.Get(topic)) return *existing;

  const toolkit::Level level = levelOf(log_.GetString("level"));
  // Topic "velmo" writes to "velmo.log" inside the configured folder.
  const std::string path = (std::filesystem::path(log_.GetString("folder")) / (topic + ".log")).string();
  std::vector<std::shared_ptr<toolkit::Sink>> sinks{
      std::make_shared<toolkit::RotatingFile>(path, policyOf(log_))};
  if (level >= toolkit::Level::Debug) sinks.push_back(toolkit::StdoutSink::Instance());
  auto logger = std::make_shared<toolkit::Logger>(topic, level, std::move(sinks));
  (void)container_.Add(topic, logger, hook);  // cannot be a duplicate: we hold the core mutex
  return logger;
}

tavri::Error CheckRequiredSections(const toolkit::Config& root) {
  static const char* const kRequired[] = {"log",      "database",  "migration", "manifest",
                                          "http",     "velmo",     "firmware",  "analytics",
                                          "recovery", "alarm",     "albumart",  "supportDumps"};
  for (const char* section : kRequired) {
    // Stops at the first missing section in list order; an empty error means that all are present.
    if (!root.Sub(section)) {
      return Errorf("configuration: required section {} is missing or not an object", Quote(section));
    }
  }
  return {};
}

}  // namespace tavri::framework
