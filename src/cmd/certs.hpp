#pragma once
// A small certificate authority for development and provisioning.
#include <ostream>
#include <string>
#include <vector>

#include "toolkit/error.hpp"

namespace tavri::cmd {

struct CertFlags {
  std::string common_name;
  std::string organization;
  std::string country;
  int expiry_days = 3650;
  bool ca = false;
};

// Creates <out>/root.key and <out>/root.cert; never overwrites either. The
// moduli lines of the final check go to `out`.
Error GenRoot(const std::string& out_dir, const CertFlags& flags, std::ostream& out);

// Issues <out>/<name>.key and <out>/<name>.cert signed by <out>/<root_key> and
// <out>/<root_cert>; the certificate file ends with the root certificate.
Error GenIntermediateCert(const std::string& root_key, const std::string& root_cert,
                          const std::string& out_dir, const std::string& name,
                          const std::vector<std::string>& dns, bool client,
                          const CertFlags& flags, std::ostream& out);

// Prints the MD5 of both moduli and fails when they differ.
Error Verify(const std::string& key_path, const std::string& cert_path, std::ostream& out);

}  // namespace tavri::cmd
