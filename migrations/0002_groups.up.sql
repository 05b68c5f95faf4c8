-- Device groups, their members and their multicast reservations.
CREATE TABLE groups (
    id         uuid PRIMARY KEY,
    name       text NOT NULL,
    settings   jsonb,
    metadata   jsonb,
    updated_at timestamp,
    created_at timestamp
);

-- A membership goes with its group and with its device.
CREATE TABLE group_devices (
    device_id uuid NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    group_id  uuid NOT NULL REFERENCES groups (id) ON DELETE CASCADE,
    PRIMARY KEY (device_id, group_id)
);

CREATE INDEX idx_group_devices_group_id ON group_devices (group_id);

-- The primary key reserves an address and port for one group; a concurrent
-- draw of the same pair fails on it.
CREATE TABLE group_multicasts (
    ip       inet NOT NULL,
    port     int NOT NULL,
    group_id uuid NOT NULL REFERENCES groups (id) ON DELETE CASCADE,
    PRIMARY KEY (ip, port)
);

CREATE INDEX idx_group_multicasts_group_id ON group_multicasts (group_id);
