# The usage statistics API.
