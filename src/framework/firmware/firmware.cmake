# Firmware releases and file delivery.
