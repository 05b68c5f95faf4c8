# Album art against media-sim on loopback (a real peer, no database).
tavri_test(albumart_test SOURCES audio/albumart_test.cpp LIBS tavri_business LABEL integration)

# The real address fence, inside a network namespace where media-sim listens
# on documentation addresses added to the namespace's own loopback; not a
# gtest_discover target, as it must not run outside the namespace.
add_executable(albumart_netns_test audio/albumart_netns_test.cpp)
target_link_libraries(albumart_netns_test PRIVATE tavri_business tavri_testsupport GTest::gtest GTest::gtest_main)
add_test(NAME albumart_netns_test
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/audio/albumart_netns.sh $<TARGET_FILE:albumart_netns_test>)
set_tests_properties(albumart_netns_test PROPERTIES LABELS integration TIMEOUT 120 SKIP_RETURN_CODE 77)
