# Device records, the device repository and the sealing of stored SSH passwords.
target_sources(tavri_business PRIVATE device/device.cpp device/password.cpp device/repository.cpp)
