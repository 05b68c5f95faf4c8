#pragma once
// A device fetching a firmware image, as the real ones do: HTTPS without
// checking the server's certificate, the body checked against its declared
// length and the "X-SHA256-Checksum" header, and the image's first line
// ("TAVRI-FW product=<product> version=<version>") read for what it carries.
#include <string>

namespace tavri::tools::device_sim {

struct FetchedImage {
  bool ok = false;
  std::string error;  // why the image was refused
  std::string product, version;
  std::uint64_t size = 0;
};

// `product` is the device's platform; an image for another one is refused.
FetchedImage FetchImage(const std::string& url, const std::string& product);

}  // namespace tavri::tools::device_sim
