# The alarm audio sync agent and the target and file rules it shares with the alarm API.
target_sources(tavri_business PRIVATE audio/alarm_agent.cpp audio/alarm_targets.cpp)
