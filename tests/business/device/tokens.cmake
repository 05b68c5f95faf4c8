# Tests of the tokens slice.
