-- Time spent per audio state: per device, and summed over all devices in the
-- single aggregate row. Durations inside the JSON are nanoseconds.
CREATE TABLE device_analytics (
    device_id uuid PRIMARY KEY,
    source    jsonb,
    surround  jsonb,
    volume    jsonb,
    eq        jsonb
);

CREATE TABLE analytics (
    id       uuid PRIMARY KEY,
    source   json,
    surround json,
    volume   json,
    eq       json
);
