# (tests)
