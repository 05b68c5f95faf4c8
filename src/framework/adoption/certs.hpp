#pragma once
// The MQTT certificate bundle a device receives at adoption: a broker pair and
// a client pair for the device, both issued by the console's MQTT parent pair,
// and a copy of the parent certificate, laid out as the device's /etc tree.
#include <filesystem>
#include <string>

#include "toolkit/error.hpp"

namespace tavri::framework::adoption {

// Writes, under `dir` (the future /etc of the device):
//   ssl/certs/mqtt_brk.crt, ssl/private/mqtt_brk.key   broker pair, empty subject
//   ssl/certs/mqtt_ext.crt, ssl/private/mqtt_ext.key   client pair, CN=<mac>
//   ssl/certs/mqtt_ca.crt                              the parent certificate file
// The parent pair is a PEM certificate and a PEM PKCS #1 RSA key.
Error GenCerts(const std::string& parent_cert, const std::string& parent_key,
               const std::string& mac, const std::filesystem::path& dir);

}  // namespace tavri::framework::adoption
