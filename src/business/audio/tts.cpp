#include "business/audio/tts.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "toolkit/atomic_file.hpp"
#include "toolkit/base64.hpp"
#include "toolkit/crypto/digest.hpp"
#include "toolkit/json.hpp"
#include "toolkit/quote.hpp"

namespace tavri::business::audio {

namespace {

namespace fs = std::filesystem;
namespace http = toolkit::http;

constexpr std::string_view kSynthesizePath = "/v1/text:synthesize";
// The record beside a cached file is a few hundred bytes; anything much
// larger is not ours.
constexpr std::uintmax_t kMaxRecord = 4096;

std::uint32_t crcOf(std::string_view text) {
  const auto* bytes = reinterpret_cast<const Bytef*>(text.data());
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), bytes, text.size()));
}

// Lower-case hex SHA-256; empty when the digest cannot be made (never matches a record).
std::string sha256Hex(std::string_view data) {
  auto digest = toolkit::crypto::Digest(EVP_sha256(), data);
  return digest ? toolkit::crypto::Hex(*digest) : std::string();
}

std::optional<std::string> readFile(const std::string& path, std::uintmax_t limit = 0) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || (limit > 0 && size > limit)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// Like `mkdir -p` with mode 0755 for every directory it makes.
Error mkdirAll(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return Errorf("mkdir {}: {}", cur.string(), std::strerror(errno));
    }
  }
  if (!fs::is_directory(dir, ec)) return Errorf("mkdir {}: not a directory", dir.string());
  return {};
}

// A member that is missing or not a text reads as empty.
std::string textMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<nlohmann::json> parseObject(const std::string& body) {
  if (!toolkit::json::DepthWithin(body)) return Error::New("nesting too deep");
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error::New("invalid JSON");
  if (!doc.is_object()) return Errorf("expected a JSON object, got {}", toolkit::JsonTypeName(doc));
  return doc;
}

// `data.audioContent` of a speech answer; a member of another type than
// the expected one fails like a decoding error, a missing or null one is empty.
Result<std::string> audioContent(const nlohmann::json& answer) {
  const auto data = answer.find("data");
  if (data == answer.end() || data->is_null()) return std::string();
  if (!data->is_object())
    return Errorf("data: expected an object, got {}", toolkit::JsonTypeName(*data));
  const auto content = data->find("audioContent");
  if (content == data->end() || content->is_null()) return std::string();
  if (!content->is_string()) {
    return Errorf("data.audioContent: expected a text, got {}", toolkit::JsonTypeName(*content));
  }
  return content->get<std::string>();
}

}  // namespace

std::string TTSFileName(std::string_view text) {
  return fmt::format("tts_{:08x}.mp3", crcOf(text));
}

Service::Service(std::shared_ptr<toolkit::Logger> log, toolkit::Config root,
                 std::shared_ptr<const http::HttpClient> http, std::chrono::milliseconds timeout)
    : log_(std::move(log)), root_(std::move(root)), http_(std::move(http)), timeout_(timeout) {}

Result<std::string> Service::GetTTSContent(const std::string& text) {
  const std::string dir = root_.GetString("alarm.path");
  if (dir.empty()) return Error::New("alarm.path not configured");

  const std::string name = TTSFileName(text);
  const std::string path = (fs::path(dir) / name).string();
  const std::string record = path + ".json";
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (cached(path, record, text)) {
      log_->Info("TTS file already exists, using cached file: {}", name);
      return name;
    }
    // Another text with the same CRC-32, or a file without a matching
    // record (an older run, an interrupted write): never play it for this text.
    log_->Warn("TTS file {} was not made for this text, generating it again", name);
  }

  log_->Info("TTS file not found, generating new file for text (hash: {:08x}): {}", crcOf(text),
             text);
  if (Error err = synthesize(text, dir, path, record)) return err;
  log_->Info("TTS audio file saved: {}", path);
  return name;
}

bool Service::cached(const std::string& path, const std::string& record,
                     std::string_view text) const {
  const auto raw = readFile(record, kMaxRecord);
  if (!raw) return false;
  const auto doc = parseObject(*raw);
  if (!doc) return false;
  if (textMember(*doc, "textSha256") != sha256Hex(text)) return false;
  // The audio's own hash ties the record to this very file: a record left
  // beside audio written later for another text does not match it.
  const auto audio = readFile(path);
  return audio && !audio->empty() && textMember(*doc, "audioSha256") == sha256Hex(*audio);
}

Error Service::synthesize(const std::string& text, const std::string& dir, const std::string& path,
                          const std::string& record) {
  auto auth = GetDeviceAuth();
  if (!auth) return Errorf("failed to get device auth: {}", auth.Err());

  // Member order as the speech service documents it; text that is not UTF-8
  // goes with U+FFFD in place of the bad bytes instead of failing.
  nlohmann::ordered_json body;
  body["text"] = text;
  body["languageCode"] = "en-US";
  body["voice"] = "en-US-Standard-A";
  std::string payload;
  try {
    payload = toolkit::json::Dump(body);
  } catch (const std::exception& e) {
    return Errorf("failed to marshal TTS request: {}", e.what());
  }

  const char* host_key = auth->env == "stg" ? "tts.stagingHost" : "tts.productionHost";
  const std::string host = root_.GetString(host_key);
  if (host.empty()) return Errorf("failed to create TTS request: {} not configured", host_key);
  if (host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    return Errorf("failed to create TTS request: {} {} is not a host or host:port", host_key,
                  Quote(host));
  }
  const std::string endpoint = fmt::format("https://{}{}", host, kSynthesizePath);

  http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.body = std::move(payload);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("x-qn-device-id", auth->device_id);
  req.headers.Set("x-qn-device-auth-token", auth->access_token);
  req.timeout = timeout_;
  req.ca_file = root_.GetString("tls.caFile");
  // The token rides in a header of our own, which a followed redirect would
  // hand to whatever host it names: a redirect is an answer like any other.
  req.max_redirects = 0;

  log_->Info("making TTS API call to {} for text: {}", endpoint, text);
  auto resp = http_->Do(req);
  if (!resp) {
    if (resp.Err().Is(http::ErrBodyTooLarge))
      return Errorf("failed to read TTS response: {}", resp.Err());
    return Errorf("failed to make TTS request: {}", resp.Err());
  }
  if (resp->status != 200)
    return Errorf("TTS API returned status {}: {}", resp->status, resp->body);

  auto answer = parseObject(resp->body);
  if (!answer) return Errorf("failed to parse TTS response: {}", answer.Err());
  auto content = audioContent(*answer);
  if (!content) return Errorf("failed to parse TTS response: {}", content.Err());

  if (Error err = mkdirAll(dir)) return Errorf("failed to create alarm directory: {}", err);

  // Standard Base64, line breaks allowed between the groups.
  std::string b64;
  b64.reserve(content->size());
  for (char c : *content) {
    if (c != '\r' && c != '\n') b64.push_back(c);
  }
  auto audio = toolkit::Base64Decode(b64);
  if (!audio) return Error::New("failed to decode audio content: illegal base64 data");
  // An empty file would be cached and played as silence from then on.
  if (audio->empty()) return Error::New("failed to decode audio content: no audio content");

  // Whole or nothing: a reader (the sync to devices, the next call) never
  // sees a partial file, and a failed write leaves none.
  auto file = toolkit::AtomicFile::Create(path, 0644);
  if (!file) return Errorf("failed to write audio file: {}", file.Err());
  if (Error err = file->Write(*audio)) return Errorf("failed to write audio file: {}", err);
  if (Error err = file->Commit()) return Errorf("failed to write audio file: {}", err);

  nlohmann::ordered_json rec;
  rec["textSha256"] = sha256Hex(text);
  rec["audioSha256"] = sha256Hex(*audio);
  if (Error err = toolkit::WriteFileAtomic(record, toolkit::json::Dump(rec), 0644)) {
    std::error_code ec;
    fs::remove(path, ec);
    return Errorf("failed to write audio file: {}", err);
  }
  return {};
}

Result<DeviceAuth> Service::GetDeviceAuth() const {
  const std::string host = root_.GetString("velmo.host");
  if (host.empty()) return Error::New("velmo.host not configured");

  http::ClientRequest req;
  req.method = "GET";
  req.url = fmt::format("http://{}/api/cloud/status", host);
  req.timeout = timeout_;
  auto resp = http_->Do(req);
  if (!resp) return Errorf("failed to get cloud status: {}", resp.Err());
  if (resp->status != 200) return Errorf("cloud status API returned status {}", resp->status);

  auto doc = parseObject(resp->body);
  if (!doc) return Errorf("failed to parse cloud status response: {}", doc.Err());
  DeviceAuth auth{textMember(*doc, "deviceId"), textMember(*doc, "deviceAuth"),
                  textMember(*doc, "env")};
  log_->Info("velmo device auth retrieved: deviceId={}, env={}", auth.device_id, auth.env);
  return auth;
}

}  // namespace tavri::business::audio
