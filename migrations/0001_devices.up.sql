-- Adopted devices and devices whose adoption is under way.
CREATE TABLE devices (
    id              uuid PRIMARY KEY,
    name            varchar(255) NOT NULL,
    mac             varchar(255),
    platform        varchar(255),
    sys_id          varchar(255),
    guid            uuid,
    firmware        varchar(255),
    ip              varchar(255),
    state           varchar(255) NOT NULL,
    info            jsonb,
    extra_info      jsonb,
    now_playing     jsonb,
    username        varchar(255),
    password        varchar(255),
    fingerprint     varchar(255),
    autolink        bytea,
    pending_restore boolean NOT NULL DEFAULT false,
    boot_time       timestamptz,
    updated_at      timestamptz,
    adopted_at      timestamptz,
    created_at      timestamptz
);

CREATE UNIQUE INDEX idx_devices_mac ON devices (mac);

-- Rows are inserted with an empty fingerprint while adoptions are under way,
-- so only real fingerprints must be unique.
CREATE UNIQUE INDEX idx_devices_fingerprint ON devices (fingerprint) WHERE fingerprint <> '';
