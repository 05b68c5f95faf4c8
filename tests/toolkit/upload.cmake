# Uploads: the sniffer, the multipart reader (with its fuzz corpus), stored files.
tavri_test(upload_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/upload/mime_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/upload/multipart_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/upload/upload_test.cpp
    ${PROJECT_SOURCE_DIR}/fuzz/multipart_fuzz_entry.cpp
  LIBS tavri_http)
target_include_directories(upload_test PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR}/upload)
