#pragma once
// The alarm audio sync agent: keeps the MP3 files of the alarm directory on
// every reachable device. A monitor thread compares the directory with each
// device's file list every period and uploads what is missing; before a
// playback the alarm API asks it to make sure one file is on one device.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "business/device/core.hpp"
#include "toolkit/config.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/client.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::audio {

// A device's answer to the file-list request.
struct DeviceAudioFileListResponse {
  std::int64_t file_count = 0;
  std::vector<std::string> files;
};

struct AlarmAgentOptions {
  std::chrono::milliseconds period = std::chrono::seconds(10);
  std::chrono::milliseconds list_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds upload_timeout = std::chrono::seconds(30);
  // The devices' upload script listens on plain HTTP here (80 is left out
  // of the URL, as devices are addressed).
  std::uint16_t upload_port = 80;
};

class AlarmAgent {
 public:
  // `alarm` is the configuration section "alarm" (`path`, `firmwarePort`).
  AlarmAgent(std::shared_ptr<toolkit::Logger> log, device::Core& core, toolkit::Config alarm,
             std::shared_ptr<const toolkit::http::HttpClient> http, AlarmAgentOptions options = {});
  // Stops the monitor.
  ~AlarmAgent();
  AlarmAgent(const AlarmAgent&) = delete;
  AlarmAgent& operator=(const AlarmAgent&) = delete;

  // Starts the monitor thread and returns; the first pass comes one period
  // later. A second call does nothing.
  void Start();
  // Ends the monitor after the pass in progress and joins it. Idempotent.
  void Stop();

  // Makes sure the file `name` of the alarm directory is on the device.
  Error SyncSingleAudioFile(const std::string& ip, const std::string& name);
  Result<DeviceAudioFileListResponse> GetDeviceAudioFileList(const std::string& ip);

  // One sync pass (the monitor runs it every period).
  void syncAudioFiles();
  // PUTs the local file to the device's upload script under its base name.
  Error uploadAudioFile(const std::string& ip, const std::filesystem::path& local);
  std::vector<device::Device> getAdoptedDevices();

 private:
  void monitor();

  std::shared_ptr<toolkit::Logger> log_;
  device::Core& core_;
  std::string path_;
  std::int64_t firmware_port_ = 0;
  std::shared_ptr<const toolkit::http::HttpClient> http_;
  AlarmAgentOptions opt_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread monitor_;
};

}  // namespace tavri::business::audio
