# Uploads: content sniffing, streaming multipart, stored files.
# The sniffer and the multipart reader are a small library of their own so
# that the fuzz build instruments only them.
add_library(tavri_multipart STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../mime/sniff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../multipart/reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../multipart/form.cpp
)
target_include_directories(tavri_multipart PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tavri_multipart PUBLIC fmt::fmt)

# The upload set reads the HTTP request.
target_sources(tavri_http PRIVATE ${CMAKE_CURRENT_LIST_DIR}/upload.cpp)
target_link_libraries(tavri_http PUBLIC tavri_multipart)
