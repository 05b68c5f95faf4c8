DROP TABLE IF EXISTS group_multicasts;
DROP TABLE IF EXISTS group_devices;
DROP TABLE IF EXISTS groups;
