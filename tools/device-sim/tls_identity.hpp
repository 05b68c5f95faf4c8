#pragma once
// TLS for the devices' HTTPS adoption endpoint: a fresh self-signed
// certificate per device and run, as devices present before adoption.
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "toolkit/error.hpp"

namespace tavri::tools::device_sim {

// A server context holding a new P-256 key and a self-signed certificate
// whose common name is `common_name`, valid for a year from now.
Result<std::shared_ptr<boost::asio::ssl::context>> SelfSignedServerContext(
    const std::string& common_name);

// A client context that does not verify the server: devices call the
// console back before they hold any certificate of it.
std::shared_ptr<boost::asio::ssl::context> UnverifiedClientContext();

// "CN=..." of the first certificate in a PEM file; an error when unreadable.
Result<std::string> CertificateSubject(const std::string& pem_path);

}  // namespace tavri::tools::device_sim
