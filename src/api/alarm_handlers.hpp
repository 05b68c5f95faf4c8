#pragma once
// The alarm manager API: the devices that can sound alarms, the alarm audio
// files, and the alarm actions (play, stop, notify, system volume) carried
// out on devices through their HTTPS API.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "business/audio/alarm_agent.hpp"
#include "business/audio/tts.hpp"
#include "business/device/core.hpp"
#include "framework/app/application.hpp"
#include "toolkit/config.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/client.hpp"
#include "toolkit/http/context.hpp"
#include "toolkit/http/responses.hpp"

namespace tavri::api::alarm {

struct HandlerOptions {
  // Waits between attempts; tests replace it to record the schedule.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds device_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds download_timeout = std::chrono::seconds(30);
  // Largest audio file a URL may deliver.
  std::uint64_t max_download = 64ull * 1024 * 1024;
  // Unix seconds, for the name of a download whose URL names no file.
  std::function<std::int64_t()> now_unix;
};

class Handlers {
 public:
  // `root` is the root configuration (`alarm.path`, `alarm.importDir`,
  // `firmware.port`); `tts` may be null (every announcement then fails and
  // the prepared file is played).
  Handlers(toolkit::http::RespLogger resp, business::device::Core& core, toolkit::Config root,
           business::audio::TTS* tts, business::audio::AlarmAgent& agent,
           std::shared_ptr<const toolkit::http::HttpClient> http, HandlerOptions options = {});

  void Action(toolkit::http::Context& ctx) const;
  void ActionDevices(toolkit::http::Context& ctx) const;
  void GetAudioFileList(toolkit::http::Context& ctx) const;
  void UploadAudioFiles(toolkit::http::Context& ctx) const;
  void PlayAudio(toolkit::http::Context& ctx) const;

  // The device's IP: stored record first, then the discovery cache.
  Result<std::string> getDeviceIP(const std::string& device_id) const;
  // Plays (enable) or stops audio on one device, with retries.
  Error triggerDeviceAudio(const std::string& device_id, bool enable, const std::string& filename,
                           std::int64_t repeat) const;
  Error makeDeviceAPICall(const std::string& ip, bool enable, const std::string& filename,
                          std::int64_t repeat) const;
  // Fetch a URL or copy a local file into the alarm directory; the stored name.
  Result<std::string> downloadFromURL(const std::string& url) const;
  Result<std::string> copyFromLocalPath(const std::string& path) const;

 private:
  // Runs `one` for every target on a thread of its own (the request's
  // worker is not a pool slot the targets may wait for) and counts successes.
  int forEachTarget(const std::vector<std::string>& targets,
                    const std::function<bool(const std::string&)>& one) const;
  // Parse, IP, sync and trigger: one playback on one device.
  bool playOn(const std::string& id, const std::string& filename, std::int64_t repeat) const;
  void sleep(std::chrono::milliseconds d) const;

  toolkit::http::RespLogger resp_;
  std::shared_ptr<toolkit::Logger> log_;
  business::device::Core& core_;
  std::string alarm_path_;
  std::string import_dir_;
  std::int64_t firmware_port_ = 0;
  business::audio::TTS* tts_;
  business::audio::AlarmAgent& agent_;
  std::shared_ptr<const toolkit::http::HttpClient> http_;
  HandlerOptions opt_;
};

// Whether the platform (upper-cased) names the type: "DRIVEBOX" an "AMP",
// "STREAMDOCK" a "PORT", "SPEAKER" a "SPEAKER" or "SPK"; others never.
bool matchesDeviceType(const std::string& platform, const std::string& type);

}  // namespace tavri::api::alarm

namespace tavri::api {

// The alarm manager routes, over handlers the caller keeps
// alive as long as the routes.
std::vector<framework::API> AlarmRoutes(const toolkit::http::RespLogger& resp, alarm::Handlers& h);
// The same rows over handlers of their own, kept by the routes.
std::vector<framework::API> AlarmRoutes(const toolkit::http::RespLogger& resp,
                                        business::device::Core& core, const toolkit::Config& root,
                                        business::audio::TTS* tts,
                                        business::audio::AlarmAgent& agent,
                                        std::shared_ptr<const toolkit::http::HttpClient> http);

}  // namespace tavri::api
