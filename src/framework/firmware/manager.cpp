/*
 * Ties the console's firmware record to the liaison and the file delivery built from the settings,
 * and answers the service's questions through them. Subscribe builds both and registers a
 * callback; a change then passes through onChanged to the liaison first and the hook second. One
 * mutex guards the shared state, and methods copy what they need under it and call the liaison,
 * delivery or hook after releasing it.
 */
#include "framework/firmware/manager.hpp"

#include <utility>

#include "toolkit/http/client.hpp"
#include "toolkit/quote.hpp"

namespace tavri::framework::firmware {
namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Manager::Manager(std::shared_ptr<toolkit::Logger> log, ManagerOptions options)
    : log_(std::move(log)), opt_(std::move(options)) {}

Manager::~Manager() {
  Unsubscribe();
}

// Ends an earlier subscription first, so calling it again replaces liaison and delivery. The hook
// is dropped as well, so SetHook has to come after Subscribe.
void Manager::Subscribe(toolkit::Subject<console::Firmware>& subject, const Settings& settings) {
  Unsubscribe();
  // Created with an empty callback because the real one captures the ID that the subscriber has
  // from here on.
  toolkit::Subscriber<console::Firmware> s({});
  const std::string id = s.ID;
  // A change already in flight when the subscription ended is dropped.
  s.Callback = [this, id](const console::Firmware& fw) {
    {
      std::lock_guard lock(mu_);
      if (subscriber_id_ != id) return;
    }
    onChanged(&fw);
  };

  std::shared_ptr<Liaison> liaison;
  std::shared_ptr<Delivery> delivery;
  const console::Firmware current = subject.Get();
  if (settings.firmware) {
    Error err;
    FWConf conf = DecodeFWConf(*settings.firmware, &err);
    // The decoder returns what it could read along with the first error, so the liaison is still
    // built from the valid parts.
    if (err) log_->Error("decoding firmware config: {}", Quote(err.Text()));
    std::string name, version;
    if (settings.manifest) {
      name = settings.manifest->GetString("name");
      version = settings.manifest->GetString("version");
    }
    LiaisonOptions lo = opt_.liaison;
    if (!settings.ca_file.empty()) lo.ca_file = settings.ca_file;
    liaison = std::make_shared<Liaison>(log_, toolkit::http::HttpClient::New(log_, name, version),
                                        std::move(conf), current.token, current.releaseChannel,
                                        std::move(lo));
    if (opt_.delivery) delivery = opt_.delivery(liaison);
  } else {
    log_->Warn("No firmware settings found in conf, fw server client will not be instantiated.");
  }

  {
    std::lock_guard lock(mu_);
    subject_ = &subject;
    subscriber_id_ = id;
    firmware_ = current;
    liaison_ = std::move(liaison);
    delivery_ = std::move(delivery);
    public_port_ = settings.http_public ? settings.http_public->GetInt("port") : 0;
  }
  // Comes last and without mu_ held: the callback takes mu_ and drops a change unless
  // subscriber_id_ already holds its ID.
  subject.Register(std::move(s));
}

void Manager::Unsubscribe() {
  std::lock_guard lock(mu_);
  if (subject_) subject_->Unregister(subscriber_id_);
  subject_ = nullptr;
  subscriber_id_.clear();
  liaison_.reset();
  delivery_.reset();
  hook_.reset();
  firmware_ = {};
}

void Manager::onChanged(const console::Firmware* fw) {
  log_->Debug("FWConf on changed.");
  if (!fw) log_->Error("failed to decipher fw onChanged");
  std::shared_ptr<const Hook> hook;
  std::shared_ptr<Liaison> liaison;
  console::Firmware current;
  {
    std::lock_guard lock(mu_);
    firmware_ = fw ? *fw : console::Firmware{};
    current = firmware_;
    hook = hook_;
    liaison = liaison_;
  }
  // The liaison follows every change itself, whatever hook a caller installs.
  if (liaison) liaison->SetAccess(current.token, current.releaseChannel);
  // Called without the lock, so the hook may use methods such as Firmware or SetHook; the copied
  // pointer keeps the function alive if SetHook replaces it meanwhile.
  if (hook && hook->OnChanged) hook->OnChanged(current);
}

console::Firmware Manager::Firmware() const {
  std::lock_guard lock(mu_);
  return firmware_;
}

void Manager::SetHook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::make_shared<const Hook>(std::move(hook));
}

std::shared_ptr<Liaison> Manager::GetLiaison() const {
  std::lock_guard lock(mu_);
  return liaison_;
}

// The SKU keys are stored in lower case, so "ABC" and "abc" find the same entry.
Result<Comparison> Manager::Compare(const std::string& device_version, const std::string& product) {
  auto liaison = GetLiaison();
  if (!liaison) return ErrClientUnavailable;
  return liaison->Compare(device_version, lower(product));
}

void Manager::RetrieveFWFile(const toolkit::http::Request& req, const std::string& product,
                             const std::string& file, Answer answer) {
  std::shared_ptr<Delivery> delivery;
  bool configured = false;
  {
    std::lock_guard lock(mu_);
    configured = liaison_ != nullptr;
    delivery = delivery_;
  }
  // Each early exit passes its error to `answer` and returns, which keeps to one call per request.
  if (!configured) return answer(ErrClientUnavailable);
  if (!delivery) return answer(Error::New("fw file delivery unavailable"));
  delivery->Retrieve(req, lower(product), file, std::move(answer));
}

Result<std::string> Manager::UpgradeFWRequest(const std::string& dl_path,
                                              const std::string& device_ip) {
  auto hosts = opt_.hosts();
  if (!hosts) return hosts.Err();
  const auto ips = console::GetHostIPs(1, *hosts, device_ip);
  if (ips.empty())
    return Error::New("no non-loopback IPv4 address on the console to name in the firmware URL");
  std::int64_t port = 0;
  {
    std::lock_guard lock(mu_);
    port = public_port_;
  }
  return "https://" + ips.front() + ":" + std::to_string(port) + dl_path;
}

}  // namespace tavri::framework::firmware
