DROP TABLE IF EXISTS analytics;
DROP TABLE IF EXISTS device_analytics;
