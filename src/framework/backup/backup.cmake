# The backup manager behind the console's backup calls.
