# The recovery service: backup files, restore, schedule.
target_sources(tavri_business PRIVATE recovery/backup_file.cpp recovery/accountant.cpp)
