# The backup manager behind the console's backup calls.
tavri_test(backup_manager_test SOURCES backup/manager_test.cpp LIBS tavri_framework)
