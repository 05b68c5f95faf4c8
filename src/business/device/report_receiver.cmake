# The receiver of device status reports.
target_sources(tavri_business PRIVATE device/report_receiver.cpp)
