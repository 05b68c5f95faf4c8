# Tests of the adoption transport. Peers are local: the openssl and tar tools,
# HTTP(S) servers on 127.0.0.1 and a python3-websockets device.
tavri_test(adoption_test
  SOURCES adoption/peers.cpp adoption/tokens_test.cpp adoption/certs_test.cpp
          adoption/requests_test.cpp adoption/socket_test.cpp
  LIBS tavri_framework)
target_include_directories(adoption_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/adoption)
