# Tests of the tokens slice.
tavri_test(tokens_test SOURCES device/tokens_test.cpp LIBS tavri_business)
