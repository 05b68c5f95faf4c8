# Device actions over MQTT: the action services, the pending-response keeper
# and the application's MQTT client.
target_sources(tavri_business PRIVATE device/actions.cpp device/actions_keeper.cpp device/mqtt_client.cpp)
target_link_libraries(tavri_business PUBLIC tavri_mqtt)
