/*
 * Serves the HTTP routes that play, stop and list alarm audio on devices and that bring audio
 * files into the alarm directory. A handler parses and checks the JSON body first, then fans out
 * over the target devices with forEachTarget, one thread per device, and answers with how many
 * succeeded. Playing on a device means finding its address, syncing the file to it and then
 * posting the trigger, with retries. Uploads go through a temporary file and a rename, so readers
 * of the directory never meet a half-written file under its final name.
 */
#include "api/alarm_handlers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "business/audio/alarm_targets.hpp"
#include "toolkit/fault.hpp"
#include "toolkit/quote.hpp"

namespace tavri::api::alarm {
namespace {

namespace fs = std::filesystem;
namespace audio = business::audio;
using toolkit::http::Context;
using OJson = nlohmann::ordered_json;

// Lower case with the leading dot, so an extension has to be lowered before it is looked up here,
// as copyFromLocalPath does.
const std::set<std::string> kAudioExtensions = {".mp3", ".wav", ".m4a", ".aac", ".flac", ".ogg"};

std::string lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can give for bytes from 0x80 up.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A list as the "%v" placeholder prints it: "[a b c]".
std::string listText(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

// A bare JSON answer (no envelope), members in the order built.
void bare(Context& ctx, int status, const OJson& body) {
  ctx.Raw(status, {{"Content-Type", {"application/json"}}}, body.dump());
}

// The body as a JSON object; null members count as absent.
Result<nlohmann::json> bodyObject(const Context& ctx) {
  // The false turns exceptions off, so malformed text, an empty body included, comes back as a
  // discarded value and is reported as an Error.
  auto j = nlohmann::json::parse(ctx.Req.body, nullptr, false);
  if (j.is_discarded()) return Error::New("malformed JSON");
  if (!j.is_object()) return Errorf("cannot decode {} into an object", j.type_name());
  return j;
}

// The member `key` (any case), or null.
const nlohmann::json* member(const nlohmann::json& obj, const std::string& key) {
  // The pointer returned points into obj, so obj must outlive it. The default json type iterates
  // in sorted key order, so with both "Data" and "data" present the upper-case one is found first
  // and decides, even when it is null.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (lower(it.key()) == lower(key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

// A list of texts; absent is empty.
Error textList(const nlohmann::json& obj, const std::string& key, std::vector<std::string>& out) {
  // Items are appended to out as they are checked. After an error out may hold the items before
  // the bad one, so callers must look at the error first.
  const nlohmann::json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_array())
    return Errorf("{}: cannot decode {} into a list of texts", key, v->type_name());
  for (const auto& e : *v) {
    if (!e.is_string()) return Errorf("{}: cannot decode {} into a text", key, e.type_name());
    out.push_back(e.get<std::string>());
  }
  return {};
}

// Names stored in the alarm directory: a plain file name, printable.
Error checkStoredName(const std::string& name) {
  // Bytes from 0x80 up pass, which lets UTF-8 names through; the unsigned char keeps them from
  // comparing as negative and so below 0x20.
  bool control =
      std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  // The name is joined to the alarm directory later. Refusing slashes and the dot names keeps the
  // result directly inside that directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      control) {
    return Error::New("invalid file name " + Quote(name));
  }
  return {};
}

std::string joinErrors(const std::vector<Error>& errs) {
  std::vector<std::string> texts;
  // Attempts are numbered from 1, so two failures read "#1: ..." and "#2: ..." on lines of their
  // own.
  for (std::size_t i = 0; i < errs.size(); ++i)
    texts.push_back(fmt::format("#{}: {}", i + 1, errs[i]));
  return fmt::format("All attempts fail:\n{}", fmt::join(texts, "\n"));
}

// Where writing a file failed: creating it, or filling and renaming it.
struct WriteFailure {
  // True only when the temporary file could not be opened. Callers use it to choose between a
  // "create" and a "save" or "copy" error text.
  bool create = false;
  // Empty on success, so callers test this member and not create.
  Error err;
};

// Writes dir/name through a temporary name, mode 0644, so that a failure
// never leaves a partial file under the final name.
WriteFailure writeAtomically(const fs::path& dir, const std::string& name,
                             const std::function<Error(std::ofstream&)>& fill) {
  const fs::path final_path = dir / name;
  // The temporary file sits in the same directory, so the rename stays within one filesystem. The
  // thread id in the name keeps two threads that store the same file from writing into one
  // temporary file. The name song.mp3 gives ".song.mp3.tmp-" and a number.
  const fs::path tmp = dir / fmt::format(".{}.tmp-{}", name,
                                         std::hash<std::thread::id>()(std::this_thread::get_id()));
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  if (!out) return {true, Error::New(fmt::format("open {}: cannot create", tmp.string()))};
  Error err = fill(out);
  out.close();
  // Closing flushes what is still buffered, so a full disk may show up only now. Checking the
  // stream after close catches that before the rename.
  if (!err && !out) err = Error::New(fmt::format("write {}: failed", tmp.string()));
  std::error_code ec;
  if (err) {
    fs::remove(tmp, ec);
    return {false, err};
  }
  // The mode is set before the rename, so the file does not appear under its final name with other
  // permissions.
  fs::permissions(tmp, fs::perms(0644), ec);
  // Replaces an existing file of the same name in one step; a reader sees either the old content
  // or the new.
  fs::rename(tmp, final_path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return {false, Error::New(ec.message())};
  }
  return {};
}

// The canonical form of `p` is inside the canonical `root`.
bool insideDir(const fs::path& p, const std::string& root) {
  // A directory that is not configured contains nothing, so an empty alarm.importDir admits no
  // file.
  if (root.empty()) return false;
  std::error_code ec;
  // Both sides are made canonical, so symbolic links and ".." parts are resolved before the
  // comparison. If either cannot be resolved the answer is no.
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path c = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto rel = c.lexically_relative(r);
  // With root /data/alarm, the path /data/alarm/a.mp3 gives "a.mp3" and is inside, while
  // /data/alarm2/a.mp3 gives "../alarm2/a.mp3" and is not. A plain prefix comparison of the texts
  // would have accepted the second.
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

// The platform is matched in any case and by substring, so one platform can belong to several
// types. The type must be spelled exactly in upper case; another type matches no platform.
bool matchesDeviceType(const std::string& platform, const std::string& type) {
  const std::string p = upper(platform);
  if (type == "DRIVEBOX") return p.find("AMP") != std::string::npos;
  if (type == "STREAMDOCK") return p.find("PORT") != std::string::npos;
  if (type == "SPEAKER")
    return p.find("SPEAKER") != std::string::npos || p.find("SPK") != std::string::npos;
  return false;
}

// The logger is taken from the member resp_, because the parameter has already been moved from.
// This needs resp_ to be declared before log_ in the class, as members are initialised in
// declaration order. tts may be null, in which case Action reports speech as not available.
Handlers::Handlers(toolkit::http::RespLogger resp, business::device::Core& core,
                   toolkit::Config root, business::audio::TTS* tts,
                   business::audio::AlarmAgent& agent,
                   std::shared_ptr<const toolkit::http::HttpClient> http, HandlerOptions options)
    : resp_(std::move(resp)),
      log_(resp_.Log()),
      core_(core),
      alarm_path_(root.GetString("alarm.path")),
      import_dir_(root.GetString("alarm.importDir")),
      firmware_port_(root.GetInt("firmware.port")),
      tts_(tts),
      agent_(agent),
      http_(std::move(http)),
      opt_(std::move(options)) {
  // The other methods use log_ without a null check, so a logger with no sinks stands in when the
  // responder has none.
  if (!log_)
    log_ = std::make_shared<toolkit::Logger>("http", toolkit::Level::Info,
                                             std::vector<std::shared_ptr<toolkit::Sink>>{});
  // A clock passed in the options is kept; otherwise the system clock in whole seconds is used, as
  // downloadFromURL needs for its fallback names.
  if (!opt_.now_unix) {
    opt_.now_unix = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// The waits of both retry loops go through here, so a sleep function in the options replaces the
// real delay for all of them.
void Handlers::sleep(std::chrono::milliseconds d) const {
  if (opt_.sleep) return opt_.sleep(d);
  std::this_thread::sleep_for(d);
}

// ------------------------------------------------------------------ device calls

Result<std::string> Handlers::getDeviceIP(const std::string& device_id) const {
  return audio::AlarmDeviceIP(core_, device_id);
}

// Runs two separate retry loops, first for the address and then for the call. The address found by
// the first is used for all attempts of the second. With everything failing slowly, the waits
// alone add up to 3 s for the lookup or 6 s for the call, spent on the calling thread.
Error Handlers::triggerDeviceAudio(const std::string& device_id, bool enable,
                                   const std::string& filename, std::int64_t repeat) const {
  const auto id = business::device::CanonicalUUID(device_id);
  // A malformed ID is refused before any attempt, since retrying could not help.
  if (!id) return Errorf("invalid device ID: {}", Error::New("invalid UUID " + Quote(device_id)));
  std::string ip;
  std::vector<Error> errs;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto r = getDeviceIP(*id);
    if (r) {
      ip = *r;
      break;
    }
    errs.push_back(r.Err());
    log_->Warn("device IP lookup failed (attempt {}): {}, retrying...", attempt, r.Err());
    // The delay doubles: 500 ms * 2 = 1 s after the first attempt and 500 ms * 4 = 2 s after the
    // second. Nothing follows the third, so no wait is needed there.
    if (attempt < 3) sleep(std::chrono::milliseconds(500) * (1 << attempt));
  }
  if (ip.empty()) {
    return Errorf("failed to get device IP after retries: {}",
                  Error::Wrapped(joinErrors(errs), errs.back()));
  }
  // The list is reused for the calls; without clearing it, lookup failures that were overcome
  // would appear among the call errors.
  errs.clear();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Error err = makeDeviceAPICall(ip, enable, filename, repeat);
    if (!err) return {};
    errs.push_back(err);
    log_->Warn("device API call failed (attempt {}): {}, retrying...", attempt, err);
    // Waits 2 s after the first failure and 4 s after the second.
    if (attempt < 3) sleep(std::chrono::seconds(1) * (1 << attempt));
  }
  // The text lists each attempt, and the last error is passed along as the wrapped one.
  return Error::Wrapped(joinErrors(errs), errs.back());
}

// Makes a single attempt; the retries belong to triggerDeviceAudio.
Error Handlers::makeDeviceAPICall(const std::string& ip, bool enable, const std::string& filename,
                                  std::int64_t repeat) const {
  OJson payload = OJson::object();
  payload["enable"] = enable;
  // A stop request carries only "enable": false, so the filename and repeat that callers pass with
  // it are ignored.
  if (enable) {
    payload["filename"] = filename.empty() ? "Default.mp3" : filename;
    payload["repeat"] = repeat;
    payload["type"] = "mp3";
  }
  std::string body;
  try {
    // dump throws when a text is not valid UTF-8, which a filename may cause. It is turned into an
    // Error here like the other failures.
    body = payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("failed to marshal payload: {}", Error::New(e.what()));
  }
  toolkit::http::ClientRequest req;
  req.method = "POST";
  req.url =
      toolkit::http::URL("https", ip, std::to_string(firmware_port_), "/api/public/alarm-manager");
  req.headers.Set("Content-Type", "application/json");
  req.body = body;
  req.timeout = opt_.device_timeout;
  // Devices present self-issued certificates.
  req.insecure_skip_verify = true;
  log_->Info("making device API call to {}: {}", req.url, body);
  auto resp = http_->Do(req);
  if (!resp) return Errorf("failed to make request: {}", resp.Err());
  // Only 200 counts as success; another 2xx status is treated as a failure and so leads to a
  // retry.
  if (resp->status != 200) return Errorf("device API returned status {}", resp->status);
  log_->Info("device API call successful to {}", req.url);
  return {};
}

// Starts one thread per target and returns only after all have finished, so callbacks may capture
// the caller's locals by reference. A duplicate ID gets a thread of its own and is counted again.
// The callback runs on several threads at once and must allow that.
int Handlers::forEachTarget(const std::vector<std::string>& targets,
                            const std::function<bool(const std::string&)>& one) const {
  std::mutex mu;
  int ok = 0;
  std::vector<std::thread> workers;
  workers.reserve(targets.size());
  for (const auto& id : targets) {
    // The ID is copied into the thread, while ok, mu and one are shared by reference and live
    // until the joins below.
    workers.emplace_back([&, id] {
      // Stays false unless the callback returns true, so a target whose callback does not complete
      // is not counted.
      bool done = false;
      toolkit::Guard(log_, "alarm target", [&] { done = one(id); });
      if (done) {
        std::lock_guard lock(mu);
        ++ok;
      }
    });
  }
  // After the joins no thread touches ok any more, which is why it can be read without the lock.
  for (auto& w : workers) w.join();
  return ok;
}

// The order matters: the file is synced before the trigger, so the device has it when told to
// play. A failure at any step is logged and ends this target only; the caller sees just false.
bool Handlers::playOn(const std::string& id, const std::string& filename,
                      std::int64_t repeat) const {
  const auto canonical = business::device::CanonicalUUID(id);
  if (!canonical) {
    log_->Error("invalid device ID {}: {}", id, Error::New("invalid UUID " + Quote(id)));
    return false;
  }
  // This lookup is tried once. If it fails, the retries in triggerDeviceAudio are not reached; if
  // it succeeds, triggerDeviceAudio looks the address up again for itself.
  auto ip = getDeviceIP(*canonical);
  if (!ip) {
    log_->Error("failed to get device IP for {}: {}", id, ip.Err());
    return false;
  }
  if (Error err = agent_.SyncSingleAudioFile(*ip, filename)) {
    log_->Error("failed to sync audio file {} to device {}: {}", filename, id, err);
    return false;
  }
  if (Error err = triggerDeviceAudio(*canonical, true, filename, repeat)) {
    log_->Error("failed to trigger audio on device {}: {}", id, err);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ handlers

void Handlers::Action(Context& ctx) const {
  const std::string action = ctx.Req.Header("x-action-id");
  if (action.empty()) return resp_.Err(ctx, 400, Error::New("missing x-action-id header"));
  log_->Info("alarm manager action received: {}", action);
  auto body = bodyObject(ctx);
  std::vector<std::string> targets;
  // The first error wins: each later step runs only while bad is empty, which also keeps *body
  // from being read after a failed parse.
  Error bad = body.Err();
  if (!bad) bad = textList(*body, "target_ids", targets);
  // Points into body, which therefore has to live until the action is done. Absent or null data is
  // allowed, and the actions then use their defaults.
  const nlohmann::json* data = body ? member(*body, "data") : nullptr;
  if (!bad && data && !data->is_object())
    bad = Errorf("data: cannot decode {} into an object", data->type_name());
  if (bad) return resp_.Err(ctx, 400, Errorf("invalid request body: {}", bad));
  log_->Info("alarm manager action received: action_id={}, target_ids={}", action,
             listText(targets));
  const std::string joined = fmt::format("{}", fmt::join(targets, ", "));
  const int count = static_cast<int>(targets.size());

  bool success = true;
  std::string message;
  if (action == "NOTIFY") {
    log_->Info("notify: targets={}", listText(targets));
    message = fmt::format("Sending notification to devices [{}]", joined);
  } else if (action == "AUDIO_STOP") {
    const int ok = forEachTarget(targets, [this](const std::string& id) {
      if (Error err = triggerDeviceAudio(id, false, "", 1)) {
        log_->Error("failed to stop audio on device {}: {}", id, err);
        return false;
      }
      return true;
    });
    log_->Info("audio stop: triggered={}/{}, targets={}", ok, count, listText(targets));
    // One device reached is enough, and an empty target list counts as success: 0 of 0 and 1 of 3
    // give true, 0 of 3 gives false. The HTTP status is 200 in each case.
    success = count == 0 || ok > 0;
    message = fmt::format("Audio stop triggered on {}/{} devices [{}]", ok, count, joined);
  } else if (action == "SYSTEM_VOLUME") {
    // Kept when the volume is absent, not a number or too large to convert.
    std::int64_t volume = 50;
    if (const nlohmann::json* v = data ? member(*data, "volume") : nullptr; v && v->is_number()) {
      const double d = v->get<double>();
      // Converting a double outside the range of int64 is undefined, so the bound stays just below
      // 2^63, about 9.223e18. Fractions are cut towards zero: 33.9 becomes 33.
      if (std::isfinite(d) && std::fabs(d) < 9.2e18)
        volume = static_cast<std::int64_t>(std::trunc(d));
    }
    log_->Info("system volume: volume={}, targets={}", volume, listText(targets));
    message = fmt::format("Setting system volume to {} on devices [{}]", volume, joined);
  } else if (action == "AUDIO_PLAYBACK") {
    std::string filename = "Default.mp3";
    if (const nlohmann::json* a = data ? member(*data, "audio") : nullptr; a && a->is_string()) {
      filename = a->get<std::string>();
    }
    // Speech takes precedence over "audio" when both are given. If generating it fails, the file
    // chosen so far, or Default.mp3, is played instead.
    if (const nlohmann::json* t = data ? member(*data, "tts") : nullptr; t && t->is_string()) {
      const std::string text = t->get<std::string>();
      // The checksum serves only to identify the text in the log.
      const auto crc = static_cast<std::uint32_t>(
          crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
      log_->Info("tts field received (hash: {:08x}): {}", crc, text);
      auto generated = tts_ ? tts_->GetTTSContent(text)
                            : Result<std::string>(Error::New("text-to-speech not available"));
      if (generated) {
        log_->Info("TTS audio file generated: {}", *generated);
        filename = *generated;
      } else {
        log_->Error("failed to generate TTS content: {}", generated.Err());
      }
    }
    const int ok = forEachTarget(
        targets, [this, &filename](const std::string& id) { return playOn(id, filename, 1); });
    log_->Info("audio playback: triggered={}/{}, targets={}, filename={}", ok, count,
               listText(targets), filename);
    success = count == 0 || ok > 0;
    message = fmt::format("Audio playback triggered on {}/{} devices [{}] using file: {}", ok,
                          count, joined, filename);
  } else {
    // Returns before the common answer below, so an unknown action gets a 400 and touches no
    // device.
    return resp_.Err(ctx, 400, Errorf("unknown action: {}", action));
  }
  OJson out = OJson::object();
  out["success"] = success;
  out["message"] = message;
  toolkit::http::Single(ctx, 200, out);
}

void Handlers::ActionDevices(Context& ctx) const {
  const std::string type = ctx.Req.QueryValue("type");
  if (type.empty()) {
    log_->Info("alarm manager device query: no type specified, returning all supported devices");
  } else {
    log_->Info("alarm manager device query: type={}", type);
  }
  // Created as an array so that a query with no matches answers [] and not null.
  OJson out = OJson::array();
  for (const auto& d : audio::AlarmTargets(core_, *log_)) {
    // Without a type only DRIVEBOX and STREAMDOCK platforms are listed; speakers appear only when
    // type=SPEAKER is asked for. An unknown type gives an empty list with status 200.
    const bool listed = type.empty() ? matchesDeviceType(d.Platform, "DRIVEBOX") ||
                                           matchesDeviceType(d.Platform, "STREAMDOCK")
                                     : matchesDeviceType(d.Platform, type);
    if (!listed) continue;
    OJson r = OJson::object();
    r["value"] = d.ID;
    r["label"] = d.Name;
    r["image"] = OJson{{"type", "uic"}, {"value", "PlaybackIcon"}};
    out.push_back(std::move(r));
  }
  if (type.empty()) {
    log_->Info("returning {} devices (all supported types)", out.size());
  } else {
    log_->Info("returning {} devices for type {}", out.size(), type);
  }
  std::string text;
  try {
    text = out.dump();
    log_->Info("actionDevices response: {}", text);
  } catch (const nlohmann::json::exception& e) {
    log_->Info("failed to marshal response for logging: {}", e.what());
  }
  bare(ctx, 200, out);
}

void Handlers::GetAudioFileList(Context& ctx) const {
  if (alarm_path_.empty()) return resp_.Err(ctx, 500, Error::New("alarm path not configured"));
  auto files = audio::ListAudioFiles(alarm_path_, kAudioExtensions);
  if (!files) return resp_.Err(ctx, 500, Errorf("failed to get audio files: {}", files.Err()));
  // The first push_back turns null into an array. With no files it stays null, so the answer is
  // "audioFiles": null and clients must accept that.
  OJson names = nullptr;
  for (const auto& f : *files) names.push_back(f.filename().string());
  log_->Info("returning {} audio files", files->size());
  bare(ctx, 200, OJson{{"audioFiles", names}});
}

// Fetches the URL, derives a file name from its last path segment and stores the body under that
// name in the alarm directory, replacing a file already there. Returns the stored name.
Result<std::string> Handlers::downloadFromURL(const std::string& url) const {
  const std::string scheme = lower(url.substr(0, url.find(':')));
  if (url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    return Errorf("failed to download file: {}",
                  Error::New("only http and https URLs are fetched"));
  }
  toolkit::http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = opt_.download_timeout;
  req.body_limit = opt_.max_download;
  auto resp = http_->Do(req);
  if (!resp) return Errorf("failed to download file: {}", resp.Err());
  if (resp->status != 200) return Errorf("download failed with status: {}", resp->status);

  std::string name = url;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (const auto slash = name.rfind('/'); slash != std::string::npos && name.size() > 1)
    name = name.substr(slash + 1);
  // A URL ending in "/." leaves just "."; with the clock at 1000 the file becomes audio_1000.mp3.
  if (name.empty() || name == "." || name == "/")
    name = fmt::format("audio_{}.mp3", opt_.now_unix());
  // Catches what the derivation lets through, such as a last segment of ".." or one with control
  // characters.
  if (Error err = checkStoredName(name)) return err;

  std::error_code ec;
  // A directory that already exists is not an error here.
  fs::create_directories(alarm_path_, ec);
  if (ec) return Errorf("failed to create alarm directory: {}", Error::New(ec.message()));
  const std::string& bytes = resp->body;
  const WriteFailure w = writeAtomically(alarm_path_, name, [&bytes](std::ofstream& out) {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out ? Error() : Error::New("write failed");
  });
  if (w.err)
    return w.create ? Errorf("failed to create file: {}", w.err)
                    : Errorf("failed to save file: {}", w.err);
  log_->Info("downloaded audio file from {} to {}", toolkit::http::LoggableURL(url),
             (fs::path(alarm_path_) / name).string());
  return name;
}

// Checks that the source exists, has an audio extension and lies in a permitted directory before
// opening it, then copies it into the alarm directory under its own file name, which is returned.
Result<std::string> Handlers::copyFromLocalPath(const std::string& path) const {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Errorf("source file does not exist: {}", path);
  // Lowered to match kAudioExtensions, so Song.MP3 is accepted; the stored name keeps its original
  // case.
  std::string ext = lower(fs::path(path).extension().string());
  if (!kAudioExtensions.count(ext)) return Errorf("source file is not an audio file: {}", path);
  // Only files the console already holds for alarms may be imported, never
  // any file the service can read.
  if (!insideDir(path, alarm_path_) && !insideDir(path, import_dir_)) {
    return Errorf("source file is outside the alarm and import directories: {}", path);
  }
  const std::string name = fs::path(path).filename().string();
  if (Error err = checkStoredName(name)) return err;
  fs::create_directories(alarm_path_, ec);
  if (ec) return Errorf("failed to create alarm directory: {}", Error::New(ec.message()));
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Errorf("failed to open source file: {}",
                  Error::New(fmt::format("open {}: cannot read", path)));
  const fs::path dest = fs::path(alarm_path_) / name;
  // The comparison is by file identity, not by path text, so another route to the same file, such
  // as a link, is recognised too.
  if (fs::exists(dest, ec) && fs::equivalent(path, dest, ec)) {
    // Already in place: copying a file onto itself would empty it.
    log_->Info("copied audio file from {} to {}", path, dest.string());
    return name;
  }
  const WriteFailure w = writeAtomically(alarm_path_, name, [&in](std::ofstream& out) {
    out << in.rdbuf();
    return in.bad() ? Error::New("read failed") : Error();
  });
  if (w.err) {
    return w.create ? Errorf("failed to create destination file: {}", w.err)
                    : Errorf("failed to copy file: {}", w.err);
  }
  log_->Info("copied audio file from {} to {}", path, dest.string());
  return name;
}

// Handles the URLs and then the local paths one after another on the request thread. A failed item
// is logged and listed while the rest carry on. The status sums it up: 200 when all succeeded, 207
// when some did, 500 when none did.
void Handlers::UploadAudioFiles(Context& ctx) const {
  auto answer = [&ctx](int status, const std::string& message,
                       const std::vector<std::string>& failed) {
    OJson out = OJson::object();
    out["message"] = message;
    out["failedFiles"] = failed;
    bare(ctx, status, out);
  };
  auto body = bodyObject(ctx);
  std::vector<std::string> urls, paths;
  Error bad = body.Err();
  if (!bad) bad = textList(*body, "urls", urls);
  if (!bad) bad = textList(*body, "localPaths", paths);
  if (bad) return answer(400, fmt::format("invalid request body: {}", bad), {});
  // From here on at least one item exists, so no successes further down means that something
  // failed.
  if (urls.empty() && paths.empty())
    return answer(400, "at least one URL or localPath is required", {});
  if (alarm_path_.empty()) return answer(500, "alarm path not configured", {});

  std::vector<std::string> failed, downloaded, copied;
  for (const auto& url : urls) {
    auto r = downloadFromURL(url);
    if (r) {
      downloaded.push_back(*r);
      continue;
    }
    log_->Error("failed to download from URL {}: {}", toolkit::http::LoggableURL(url), r.Err());
    // Shortened to the last segment in the same way as downloadFromURL does, so failedFiles shows
    // a name and not the full URL.
    std::string base = url;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (const auto slash = base.rfind('/'); slash != std::string::npos && base.size() > 1)
      base = base.substr(slash + 1);
    failed.push_back(base);
  }
  for (const auto& p : paths) {
    auto r = copyFromLocalPath(p);
    if (r) {
      copied.push_back(*r);
      continue;
    }
    log_->Error("failed to copy from local path {}: {}", p, r.Err());
    failed.push_back(fs::path(p).filename().string());
  }
  // Each item ends up in exactly one of downloaded, copied and failed, so ok plus the failures
  // equals total.
  const std::size_t total = urls.size() + paths.size();
  const std::size_t ok = downloaded.size() + copied.size();
  std::string message =
      fmt::format("Processed {} files: {} successful, {} failed", total, ok, failed.size());
  std::vector<std::string> parts;
  if (!downloaded.empty())
    parts.push_back(fmt::format("Downloaded: [{}]", fmt::join(downloaded, ", ")));
  if (!copied.empty()) parts.push_back(fmt::format("Copied: [{}]", fmt::join(copied, ", ")));
  // One download that worked and one that failed read "Processed 2 files: 1 successful, 1 failed.
  // Downloaded: [a.mp3]".
  if (!parts.empty()) message = fmt::format("{}. {}", message, fmt::join(parts, ". "));
  if (failed.empty()) {
    log_->Info("all audio files processed successfully");
    return answer(200, message, failed);
  }
  if (ok == 0) {
    log_->Error("all audio files failed to process");
    return answer(500, message, failed);
  }
  log_->Warn("audio files processing completed with partial success: {} failed out of {}",
             failed.size(), total);
  answer(207, message, failed);
}

// Checks the body, the target IDs and the file before any device is contacted, so a refused
// request starts no playback. Errors in the body go through resp_, the later ones are bare JSON
// with a "message" member.
void Handlers::PlayAudio(Context& ctx) const {
  auto body = bodyObject(ctx);
  std::string file;
  std::int64_t repeat = 1;
  std::vector<std::string> targets;
  Error bad = body.Err();
  if (!bad) {
    if (const nlohmann::json* f = member(*body, "audioFile")) {
      if (f->is_string()) {
        file = f->get<std::string>();
      } else {
        bad = Errorf("audioFile: cannot decode {} into a text", f->type_name());
      }
    }
  }
  if (!bad) {
    if (const nlohmann::json* r = member(*body, "repeatTimes")) {
      // Only JSON integers pass: 2 is accepted, 2.0 is a floating-point number and is refused.
      if (r->is_number_integer()) {
        repeat = r->get<std::int64_t>();
      } else {
        bad = Errorf("repeatTimes: cannot decode {} into an integer", r->type_name());
      }
    }
  }
  if (!bad) bad = textList(*body, "targetIDs", targets);
  if (bad) return resp_.Err(ctx, 400, Errorf("invalid request body: {}", bad));
  if (file.empty()) return resp_.Err(ctx, 400, Error::New("audioFile is required"));
  if (targets.empty()) return resp_.Err(ctx, 400, Error::New("targetIDs is required"));
  const std::string l = lower(file);
  // The length test comes first because size() - 4 would wrap around for a shorter name and
  // compare would throw. "song" becomes "song.mp3", "Song.MP3" stays as it is, and "a.wav" becomes
  // "a.wav.mp3".
  if (l.size() < 4 || l.compare(l.size() - 4, 4, ".mp3") != 0) file += ".mp3";
  if (repeat == 0) repeat = 1;
  log_->Info("play audio request: audioFile={}, repeatTimes={}, targetIDs={}", file, repeat,
             listText(targets));

  auto message = [&ctx](int status, const std::string& text) {
    bare(ctx, status, OJson{{"message", text}});
  };
  std::set<std::string> known;
  for (const auto& d : audio::AlarmTargets(core_, *log_)) known.insert(lower(d.ID));
  std::vector<std::string> invalid;
  for (const auto& id : targets) {
    if (!known.count(id)) invalid.push_back(id);
  }
  // A single unknown ID refuses the whole request, and the answer lists all of the unknown ones.
  if (!invalid.empty())
    return message(400, fmt::format("invalid target IDs: {}", listText(invalid)));

  if (alarm_path_.empty()) return message(400, "alarm path not configured");
  const auto local = audio::PathInside(alarm_path_, file);
  std::error_code ec;
  const bool exists = local && fs::exists(*local, ec);
  // A missing file is not a failure of the check itself; it falls through to the "not found"
  // answer below, as does a name for which PathInside gives no path.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return message(400, fmt::format("error checking audio file: {}", ec.message()));
  }
  if (!exists) return message(400, fmt::format("audio file not found in assets: {}", file));

  const int ok = forEachTarget(
      targets, [this, &file, repeat](const std::string& id) { return playOn(id, file, repeat); });
  const int count = static_cast<int>(targets.size());
  log_->Info("play audio: triggered={}/{}, targets={}, filename={}", ok, count, listText(targets),
             file);
  // The status is 200 even when no device could be started; the counts in the text are what tells
  // the caller.
  message(200, fmt::format("Audio playback triggered on {}/{} devices [{}] using file: {}", ok,
                           count, fmt::join(targets, ", "), file));
}

}  // namespace tavri::api::alarm

namespace tavri::api {

// The routes hold h by reference, so the caller must keep it alive for as long as the routes can
// be called.
std::vector<framework::API> AlarmRoutes(const toolkit::http::RespLogger& resp, alarm::Handlers& h) {
  (void)resp;  // the handlers hold it; kept for the shape the route table shares
  std::vector<framework::API> apis;
  apis.push_back({"POST", "/v1/am/action", [&h](toolkit::http::Context& c) { h.Action(c); }});
  apis.push_back(
      {"GET", "/v1/am/actionDevices", [&h](toolkit::http::Context& c) { h.ActionDevices(c); }});
  apis.push_back(
      {"GET", "/v1/am/audioFileList", [&h](toolkit::http::Context& c) { h.GetAudioFileList(c); }});
  apis.push_back(
      {"POST", "/v1/am/audioFiles", [&h](toolkit::http::Context& c) { h.UploadAudioFiles(c); }});
  apis.push_back({"POST", "/v1/am/playAudio", [&h](toolkit::http::Context& c) { h.PlayAudio(c); }});
  return apis;
}

std::vector<framework::API> AlarmRoutes(const toolkit::http::RespLogger& resp,
                                        business::device::Core& core, const toolkit::Config& root,
                                        business::audio::TTS* tts,
                                        business::audio::AlarmAgent& agent,
                                        std::shared_ptr<const toolkit::http::HttpClient> http) {
  // Creates the handlers on the heap and reuses the overload above, whose routes refer to *h. The
  // wrappers below add a shared owner to each route, so the handlers are destroyed only when the
  // last route is gone.
  auto h = std::make_shared<alarm::Handlers>(resp, core, root, tts, agent, std::move(http));
  auto apis = AlarmRoutes(resp, *h);
  // Each route keeps the handlers alive.
  for (auto& a : apis)
    a.handler = [h, inner = std::move(a.handler)](toolkit::http::Context& c) { inner(c); };
  return apis;
}

}  // namespace tavri::api
