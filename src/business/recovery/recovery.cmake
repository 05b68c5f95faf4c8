# The recovery service: backup files, restore, schedule.
