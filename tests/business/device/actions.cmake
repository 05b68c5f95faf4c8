# Action services, kinds and the pending-response keeper.
tavri_test(device_actions_test SOURCES device/actions_test.cpp LIBS tavri_business)
# The application's MQTT client against the real broker.
tavri_test(device_mqtt_client_test SOURCES device/mqtt_client_test.cpp LIBS tavri_business LABEL integration)
