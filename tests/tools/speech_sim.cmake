# speech-sim from outside: curl and openssl as the peers.
add_test(NAME speech_sim_test
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/speech_sim_test.sh ${PROJECT_SOURCE_DIR}/tools/speech-sim/speech-sim)
set_tests_properties(speech_sim_test PROPERTIES LABELS integration TIMEOUT 120 SKIP_RETURN_CODE 77)
