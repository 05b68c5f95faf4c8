# firmware-sim from outside: curl and openssl as the peers.
add_test(NAME firmware_sim_test
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/firmware_sim_test.sh ${PROJECT_SOURCE_DIR}/tools/firmware-sim/firmware-sim)
set_tests_properties(firmware_sim_test PROPERTIES LABELS integration TIMEOUT 120 SKIP_RETURN_CODE 77)
