-- The space: one row per application, created at start-up with only its id.
CREATE TABLE settings (
    application_id    uuid PRIMARY KEY,
    space_name        varchar(255) NOT NULL DEFAULT '',
    recovery_settings jsonb NOT NULL DEFAULT '{"enabled": false}'
);
