# The recovery API.
