/*
 * Feeds arbitrary bytes to the wire parsers and aborts when a decoded value does not survive being
 * encoded and decoded again. Input that a parser rejects ends the entry quietly, except for
 * firmware versions, where the kind of error is checked too. For accepted input the accessors are
 * called for their side effects under the sanitizers, and the round trip follows. EntryFor picks
 * the entry by name.
 */
#include "fuzz/wire_fuzz_entries.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wire/binme_message.hpp"
#include "wire/dcpv4_message.hpp"
#include "wire/discovery_message.hpp"
#include "wire/firmware_version.hpp"

namespace tavri::fuzz {
namespace {

namespace binme = wire::binme;
namespace dcpv4 = wire::dcpv4;
namespace discovery = wire::discovery;

// Aborting is how a property failure reaches libFuzzer (and fails the test).
void check(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", property);
  std::abort();
}

// Touches every reader so that a bad read shows up under the sanitizers.
void readAll(const discovery::Message& msg) {
  (void)msg.IsDiscoveryRequest();
  (void)msg.IsDiscoveryResponse();
  (void)msg.IsBeacon();
  (void)msg.Mac();
  (void)msg.IPv4();
  (void)msg.Firmware();
  (void)msg.UptimeSeconds();
  (void)msg.Mode();
  (void)msg.Hostname();
  (void)msg.Platform();
  (void)msg.SystemID();
  (void)msg.Model();
  (void)msg.AppVersion();
  (void)msg.Adopted();
  (void)msg.ID();
  (void)msg.MqttBroker();
  (void)msg.Revision();
  (void)msg.Port();
  (void)msg.LocationID();
  (void)msg.ControllerID();
  (void)msg.UpTimestamp();
  (void)msg.UahID();
  (void)msg.FirmwareID();
  (void)msg.HwType();
  (void)msg.HwGUID();
  (void)msg.DefaultCredentials();
  (void)msg.StartTimeSeconds();
  // The codes come from the message itself, so the typed readers run on entries that are present,
  // whatever length or type their values have.
  for (const auto& [code, value] : msg.Data()) {
    (void)msg.Bytes(code);
    (void)msg.ToInt(code);
    (void)msg.ToInt64(code);
  }
  (void)msg.UnknownField();
  (void)msg.String();
}

bool sameContents(const binme::Message& a, const binme::Message& b) {
  // Compares the decoded contents of both sections, not the encoded bytes or the section headers.
  return a.Header().Content() == b.Header().Content() && a.Body().Content() == b.Body().Content();
}

}  // namespace

void FuzzDiscovery(Input data) {
  // The second argument is given only to this parse and not to the one after packing, so the
  // comparison below covers version, command and entries alone.
  Result<discovery::Message> msg = discovery::ParseMessage(data, {{127, 0, 0, 1}, 10001});
  if (!msg) return;
  readAll(*msg);
  Result<discovery::Buffer> packed = msg->Pack();
  // Has to come before the dereference in the next step: a failed Pack holds no buffer to parse.
  check(packed.Ok(), "a parsed datagram packs");
  Result<discovery::Message> again = discovery::ParseMessage(*packed);
  check(again.Ok(), "a packed datagram parses");
  check(again->Version() == msg->Version() && again->Cmd() == msg->Cmd() &&
            again->Data() == msg->Data(),
        "Pack then ParseMessage gives the same entries");
}

void FuzzBinme(Input data) {
  std::optional<binme::Message> msg = binme::CreateMessage(data);
  if (!msg) return;
  // The results are dropped, since an arbitrary input need not hold these keys; the lookups only
  // have to run without a bad read.
  for (const char* key : {"id", "type", "timestamp", "action"}) {
    (void)msg->Header().Get(key);
    (void)msg->Body().Get(key);
  }
  (void)msg->Build();
  // Building a fresh message from the contents runs the encoder on decoded values. Each section
  // keeps its own compression setting from the input.
  binme::Message rebuilt;
  rebuilt.SetHeader(msg->Header().Content(), msg->Header().Header().compression)
      .SetBody(msg->Body().Content(), msg->Body().Header().compression);
  Result<binme::Buffer> bytes = rebuilt.Build();
  check(bytes.Ok(), "decoded contents encode");
  std::optional<binme::Message> again = binme::CreateMessage(*bytes);
  check(again.has_value(), "a built message decodes");
  check(sameContents(*again, *msg), "Build then CreateMessage gives the same contents");
}

void FuzzDcpv4(Input data) {
  std::optional<dcpv4::Message> msg = dcpv4::CreateMessage(data);
  // A message may decode without a header. Stopping here is what allows the header to be
  // dereferenced in the comparison below.
  if (!msg || !msg->Header()) return;
  (void)dcpv4::Request(*msg).Action();
  dcpv4::Response response(*msg);
  (void)response.ReturnCode();
  (void)response.Success();
  (void)response.ErrorMessage();
  (void)dcpv4::Event(*msg).Name();
  // Encoding goes through the underlying binme message, and the result is decoded again at the
  // dcpv4 level.
  Result<binme::Buffer> bytes = msg->Binme().Build();
  check(bytes.Ok(), "a decoded message encodes");
  std::optional<dcpv4::Message> again = dcpv4::CreateMessage(*bytes);
  // Both the message and its header must be present before the next check dereferences them.
  check(again.has_value() && again->Header().has_value(), "an encoded message decodes");
  check(*again->Header() == *msg->Header(), "the header survives a round trip");
  check(again->Body() == msg->Body(), "the body survives a round trip");
}

void FuzzFirmwareVersion(Input data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  Result<std::string> version = wire::fwparser::Parse(text);
  if (!version) {
    check(Is(version.Err(), wire::fwparser::ErrInvalidFW), "failures wrap ErrInvalidFW");
    return;
  }
  // For example "1.2.3" passes and "v1.2.3" aborts.
  check(version->find_first_not_of("0123456789.") == std::string::npos,
        "a version holds digits and dots only");
  Result<std::string> again = wire::fwparser::Parse(*version);
  // Parsing must be idempotent: if some text gives "1.2.3", then parsing "1.2.3" must give "1.2.3"
  // again.
  check(again.Ok() && *again == *version, "a normalised version is its own normal form");
}

// Names match exactly, case included. A new entry has to be added here as well to be found by
// name.
Entry EntryFor(std::string_view target) {
  if (target == "discovery") return FuzzDiscovery;
  if (target == "binme") return FuzzBinme;
  if (target == "dcpv4") return FuzzDcpv4;
  if (target == "firmware_version") return FuzzFirmwareVersion;
  return nullptr;
}

}  // namespace tavri::fuzz
