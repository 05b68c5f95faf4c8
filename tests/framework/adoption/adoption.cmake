# Tests of the adoption transport.
