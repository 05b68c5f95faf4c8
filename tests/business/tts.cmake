# Text-to-speech against console-sim and speech-sim on loopback (real peers,
# no database); speech-sim runs from the source tree.
tavri_test(tts_test SOURCES audio/tts_test.cpp LIBS tavri_business LABEL integration)
add_dependencies(tts_test console-sim)
