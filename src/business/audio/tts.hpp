#pragma once
// Spoken announcements: a text becomes an MP3 file in the alarm directory.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "toolkit/config.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/client.hpp"
#include "toolkit/log/logger.hpp"

namespace tavri::business::audio {

class TTS {
 public:
  virtual ~TTS() = default;
  // The name (not the path) of an MP3 file in the alarm directory that
  // speaks `text`.
  virtual Result<std::string> GetTTSContent(const std::string& text) = 0;
};

// "tts_%08x.mp3" with the CRC-32 (zlib's) of the text's bytes.
std::string TTSFileName(std::string_view text);

// The console's cloud identity, as the console core reports it.
struct DeviceAuth {
  std::string device_id;
  std::string access_token;  // secret: only ever sent to the speech service
  std::string env;           // "stg": the staging speech host
};

// Text-to-speech through the cloud speech service, cached in the alarm
// directory. Settings are read from the root configuration on every call:
// alarm.path, velmo.host, tts.productionHost, tts.stagingHost ("host" or
// "host:port", HTTPS, always verified) and tls.caFile (the roots that
// verify the speech host; empty: the system store).
//
// Beside each cached "tts_<crc>.mp3" lies "tts_<crc>.mp3.json" with the
// SHA-256 of the text and of the audio. A cached file counts only when both
// match, so a second text with the same CRC-32 (or an audio file whose record
// is missing or stale) is synthesised anew instead of playing another
// announcement. Blocking: call it from a worker.
class Service final : public TTS {
 public:
  // `timeout` bounds each whole exchange (the cloud status and the speech
  // call) on `http`.
  Service(std::shared_ptr<toolkit::Logger> log, toolkit::Config root,
          std::shared_ptr<const toolkit::http::HttpClient> http, std::chrono::milliseconds timeout);

  Result<std::string> GetTTSContent(const std::string& text) override;
  Result<DeviceAuth> GetDeviceAuth() const;

 private:
  bool cached(const std::string& path, const std::string& record, std::string_view text) const;
  Error synthesize(const std::string& text, const std::string& dir, const std::string& path,
                   const std::string& record);

  std::shared_ptr<toolkit::Logger> log_;
  toolkit::Config root_;
  std::shared_ptr<const toolkit::http::HttpClient> http_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tavri::business::audio
