/*
 * Keeps the MP3 files of a local directory present on the target devices, from a background thread
 * and, for one file, on request. Both routes fetch the device's file list over HTTPS, compare
 * names and PUT what is absent over plain HTTP. A pass logs a failure and goes on with the next
 * file or device, while the single-file call returns it. mu_ guards started_ and stopping_ and is
 * released during a pass, so Stop can signal while requests run.
 */
#include "business/audio/alarm_agent.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "business/audio/alarm_targets.hpp"
#include "toolkit/fault.hpp"

namespace tavri::business::audio {

namespace fs = std::filesystem;

// core is kept by reference and must outlive the agent.
AlarmAgent::AlarmAgent(std::shared_ptr<toolkit::Logger> log, device::Core& core,
                       toolkit::Config alarm, std::shared_ptr<const toolkit::http::HttpClient> http,
                       AlarmAgentOptions options)
    : log_(std::move(log)),
      core_(core),
      path_(alarm.GetString("path")),
      firmware_port_(alarm.GetInt("firmwarePort")),
      http_(std::move(http)),
      opt_(options) {}

AlarmAgent::~AlarmAgent() {
  // The join keeps the thread from using members under destruction; destroying a std::thread that
  // is still joinable would terminate the program.
  Stop();
}

void AlarmAgent::Start() {
  std::lock_guard lock(mu_);
  // stopping_ is never reset, so an agent once stopped cannot be started again.
  if (started_ || stopping_) return;
  started_ = true;
  monitor_ = std::thread([this] { monitor(); });
}

void AlarmAgent::Stop() {
  {
    // Set under mu_ so that the change cannot fall between the monitor's test of stopping_ and its
    // going to sleep, where the notification would be lost.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined without holding mu_, which the monitor must take again before it can return. The thread
  // is not joinable when Start never ran or an earlier Stop joined it.
  if (monitor_.joinable()) monitor_.join();
}

void AlarmAgent::monitor() {
  auto next = std::chrono::steady_clock::now() + opt_.period;
  std::unique_lock lock(mu_);
  for (;;) {
    // True once stopping_ is set, even if that happened during the pass just ended; false when the
    // deadline comes first.
    if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    lock.unlock();
    toolkit::Guard(log_, "alarm sync pass", [this] { syncAudioFiles(); });
    lock.lock();
    // A pass longer than the period costs the ticks it overran: the next
    // pass starts at once, and only once.
    next += opt_.period;
    const auto now = std::chrono::steady_clock::now();
    // With a period of 10 s, a pass running from 10 s to 35 s leaves next at 20 s; it is moved to
    // 35 s, and the deadline after that is 45 s. A pass ending at 14 s keeps 20 s.
    if (next < now) next = now;
  }
}

std::vector<device::Device> AlarmAgent::getAdoptedDevices() {
  return AlarmTargets(core_, *log_);
}

void AlarmAgent::syncAudioFiles() {
  const auto devices = getAdoptedDevices();
  if (devices.empty()) {
    log_->Info("device monitor: no adopted devices found");
    return;
  }
  if (path_.empty()) {
    log_->Warn("alarm path not configured, skipping audio file sync");
    return;
  }
  auto files = ListAudioFiles(path_, {".mp3"});
  if (!files) {
    log_->Error("failed to get audio files from {}: {}", path_, files.Err());
    return;
  }
  if (files->empty()) {
    log_->Info("no audio files found in {}", path_);
    return;
  }
  log_->Info("syncing {} audio files to {} devices", files->size(), devices.size());
  for (const auto& d : devices) {
    auto list = GetDeviceAudioFileList(d.IP);
    if (!list) {
      // Skipped for this pass: uploading every file to a device that did not
      // answer would mostly wait for time-outs.
      log_->Error("failed to get file list from device {} ({}): {}", d.Name, d.IP, list.Err());
      continue;
    }
    // Presence is judged by base name alone, so a local file whose content changed is not sent
    // again while the device lists its name.
    const std::set<std::string> present(list->files.begin(), list->files.end());
    std::vector<fs::path> missing;
    for (const auto& f : *files) {
      if (!present.count(f.filename().string())) missing.push_back(f);
    }
    if (missing.empty()) {
      log_->Info("device {} ({}) already has all {} audio files", d.Name, d.IP, files->size());
      continue;
    }
    log_->Info("uploading {} missing audio files to device {} ({})", missing.size(), d.Name, d.IP);
    for (const auto& f : missing) {
      const std::string base = f.filename().string();
      // A failed upload does not end the loop; the next pass tries the file again if the device
      // still does not list it.
      if (Error err = uploadAudioFile(d.IP, f)) {
        log_->Error("failed to upload {} to device {} ({}): {}", base, d.Name, d.IP, err);
      } else {
        log_->Info("uploaded {} to device {} ({})", base, d.Name, d.IP);
      }
    }
  }
}

// The local checks come first, so a bad name or a missing file fails without a request to the
// device.
Error AlarmAgent::SyncSingleAudioFile(const std::string& ip, const std::string& name) {
  if (path_.empty()) return Error::New("alarm path not configured");
  const auto local = PathInside(path_, name);
  std::error_code ec;
  if (!local) {
    return Errorf("audio file {} not found locally: {}", name,
                  Error::New("outside the alarm directory"));
  }
  const auto st = fs::status(*local, ec);
  if (ec || !fs::exists(st)) {
    return Errorf("audio file {} not found locally: {}", name,
                  Error::New(fmt::format("stat {}: {}", local->string(),
                                         ec ? ec.message() : "no such file or directory")));
  }
  auto list = GetDeviceAudioFileList(ip);
  if (!list) return Errorf("failed to get device file list: {}", list.Err());
  for (const auto& f : list->files) {
    if (f == name) {
      log_->Info("file {} already exists on device {}", name, ip);
      return {};
    }
  }
  if (Error err = uploadAudioFile(ip, *local)) {
    return Errorf("failed to upload {} to device {}: {}", name, ip, err);
  }
  log_->Info("successfully uploaded {} to device {}", name, ip);
  return {};
}

Result<DeviceAudioFileListResponse> AlarmAgent::GetDeviceAudioFileList(const std::string& ip) {
  const std::string url = toolkit::http::URL("https", ip, std::to_string(firmware_port_),
                                             "/api/public/alarm_manager_file_list");
  log_->Info("getting device audio file list from {}", url);
  toolkit::http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.timeout = opt_.list_timeout;
  // Devices present self-issued certificates.
  req.insecure_skip_verify = true;
  auto resp = http_->Do(req);
  if (!resp) return Errorf("failed to make request: {}", resp.Err());
  if (resp->status != 200) return Errorf("device API returned status {}", resp->status);
  DeviceAudioFileListResponse out;
  const auto body = nlohmann::json::parse(resp->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Errorf("failed to parse response: {}", Error::New("not a JSON object"));
  }
  try {
    // A missing or null member keeps its default, so {} counts as an empty list and a pass then
    // uploads every file. A member of the wrong type throws and becomes an error below. The sync
    // decides on files; file_count is only logged here.
    if (auto it = body.find("file_count"); it != body.end() && !it->is_null())
      out.file_count = it->get<std::int64_t>();
    if (auto it = body.find("files"); it != body.end() && !it->is_null()) {
      out.files = it->get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Errorf("failed to parse response: {}", Error::New(e.what()));
  }
  log_->Info("device audio file list retrieved: {} files from {}", out.file_count, ip);
  return out;
}

Error AlarmAgent::uploadAudioFile(const std::string& ip, const fs::path& local) {
  std::ifstream in(local, std::ios::binary);
  if (!in)
    return Errorf("failed to open file: {}",
                  Error::New(fmt::format("open {}: cannot read", local.string())));
  std::ostringstream bytes;
  // An empty file sets failbit on bytes, not on in, so it is sent with an empty body rather than
  // refused.
  bytes << in.rdbuf();
  if (in.bad())
    return Errorf("failed to open file: {}", Error::New(fmt::format("read {}", local.string())));
  const std::string host = opt_.upload_port == 80 ? ip : fmt::format("{}:{}", ip, opt_.upload_port);
  toolkit::http::ClientRequest req;
  req.method = "PUT";
  // The name is the whole query, percent-encoded so that no name can add
  // parameters or leave the query.
  req.url = fmt::format("http://{}/upload.sh?{}", host, EscapeFileName(local.filename().string()));
  req.headers.Set("Content-Type", "application/octet-stream");
  req.body = bytes.str();
  req.timeout = opt_.upload_timeout;
  auto resp = http_->Do(req);
  if (!resp) return Errorf("failed to upload file: {}", resp.Err());
  if (resp->status != 200)
    return Errorf("upload failed with status {}: {}", resp->status, resp->body);
  return {};
}

}  // namespace tavri::business::audio
