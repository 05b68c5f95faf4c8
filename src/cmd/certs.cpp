#include "cmd/certs.hpp"

namespace tavri::cmd {

Error GenRoot(const std::string&, const CertFlags&, std::ostream&) { return Error::New("not built yet"); }
Error GenIntermediateCert(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::vector<std::string>&, bool, const CertFlags&, std::ostream&) {
  return Error::New("not built yet");
}
Error Verify(const std::string&, const std::string&, std::ostream&) { return Error::New("not built yet"); }

}  // namespace tavri::cmd
