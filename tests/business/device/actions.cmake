# Tests of the actions slice.
