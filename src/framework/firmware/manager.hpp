#pragma once
// The firmware manager: the rest of the service's one door to firmware. It
// follows the console core's firmware subject (access token and release
// channel), owns the liaison once settings exist, answers which release a
// device should run, forms the URL a device fetches its image from, and hands
// a device's file request to the file delivery.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/console/hosts.hpp"
#include "framework/console/info.hpp"
#include "framework/firmware/liaison.hpp"
#include "toolkit/config.hpp"
#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"
#include "toolkit/log/logger.hpp"
#include "toolkit/observer.hpp"

namespace tavri::framework::firmware {

inline constexpr std::string_view kManagerLogger = "FirmwareManager";

struct Hook {
  std::function<void(const console::Firmware&)> OnChanged;
};

// The requested name is not the file of the release chosen for the product.
inline const Error ErrFileNotFound = Error::Sentinel("fw file not found");

// The answer to a device's file request: 200 with the file or a streamed
// body, or the error that ended the request before anything was sent.
using Answer = std::function<void(Result<toolkit::http::Response>)>;

// Streams a firmware file to a device (the file delivery, built over the liaison).
class Delivery {
 public:
  virtual ~Delivery() = default;
  // `sku` is lower case. Calls `answer` exactly once, at once or later from
  // another thread: a request that waits for a download holds no worker.
  virtual void Retrieve(const toolkit::http::Request& req, const std::string& sku,
                        const std::string& file, Answer answer) = 0;
};
using DeliveryFactory = std::function<std::unique_ptr<Delivery>(std::shared_ptr<Liaison>)>;

struct ManagerOptions {
  LiaisonOptions liaison;
  // The console's own addresses (tests hand in fixed ones).
  std::function<Result<std::vector<console::Host>>()> hosts = console::GetHosts;
  DeliveryFactory delivery;  // empty: file requests fail
};

// The settings Subscribe reads; absent sections are nullopt.
struct Settings {
  std::optional<toolkit::Config> manifest;     // `name`, `version`: the User-Agent
  std::optional<toolkit::Config> http_public;  // `port`: in upgrade URLs
  std::optional<toolkit::Config> firmware;     // dir, sku, metadataHost, downloadHost
  std::string ca_file;                         // root key `tls.caFile`
};

class Manager {
 public:
  explicit Manager(std::shared_ptr<toolkit::Logger> log, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Follows `subject` and, when a `firmware` section exists, creates the liaison.
  void Subscribe(toolkit::Subject<console::Firmware>& subject, const Settings& settings);
  void Unsubscribe();

  // The device's standing against the latest allowed release of its platform
  // (`product`, any case).
  Result<Comparison> Compare(const std::string& device_version, const std::string& product);
  // Hands the request to the file delivery; `answer` is called exactly once.
  void RetrieveFWFile(const toolkit::http::Request& req, const std::string& product,
                      const std::string& file, Answer answer);
  // "https://<console address>:<public port><dl_path>", naming the console
  // address on the device's network first.
  Result<std::string> UpgradeFWRequest(const std::string& dl_path,
                                       const std::string& device_ip = "");

  console::Firmware Firmware() const;
  void SetHook(Hook hook);

  // The liaison, when settings created one.
  std::shared_ptr<Liaison> GetLiaison() const;

  // A change on the console core's firmware subject (null: not a record).
  void onChanged(const console::Firmware* fw);

 private:
  std::shared_ptr<toolkit::Logger> log_;
  ManagerOptions opt_;

  mutable std::mutex mu_;
  toolkit::Subject<console::Firmware>* subject_ = nullptr;
  std::string subscriber_id_;
  console::Firmware firmware_;
  std::shared_ptr<const Hook> hook_;
  std::shared_ptr<Liaison> liaison_;
  std::shared_ptr<Delivery> delivery_;
  std::int64_t public_port_ = 0;
};

}  // namespace tavri::framework::firmware
