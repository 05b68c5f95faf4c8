# The adoption transport: requests to devices and the controller application,
# autolink tokens, the MQTT certificate bundle.
find_package(ZLIB REQUIRED)
target_sources(tavri_framework PRIVATE
  adoption/certs.cpp
  adoption/manager.cpp
  adoption/requests.cpp
  adoption/tar.cpp
  adoption/tokens.cpp
)
target_link_libraries(tavri_framework PUBLIC tavri_crypto PRIVATE ZLIB::ZLIB)
