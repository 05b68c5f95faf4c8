#!/usr/bin/python3
"""Independent peer for cron_test: Debian's python3-croniter for field
matching and Python's zoneinfo for time zones.

croniter 1.3.5 (Debian 12) mis-handles tz-aware start times across DST
changes (daily jobs drift by an hour), so croniter runs on naive local wall
time here and zoneinfo maps each wall time to UTC with the rule cron_test
checks: a nonexistent local time is skipped, an ambiguous one fires at its
first occurrence (fold=0).

Input file, one query per line, tab-separated:
  N <zone> <start unix seconds> <count> <expression>   next <count> due times
  O <zone> <unix seconds>                              UTC offset in seconds
Output: one line per query, numbers separated by blanks, or "ERROR <text>".
"""
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

from croniter import croniter


def next_times(zone, start, count, expr):
    tz = ZoneInfo(zone)
    after = start
    local = datetime.fromtimestamp(start, tz).replace(tzinfo=None)
    out = []
    it = croniter(expr, local)
    while len(out) < count:
        wall = it.get_next(datetime)
        aware = wall.replace(tzinfo=tz, fold=0)
        utc = aware.astimezone(timezone.utc)
        if utc.astimezone(tz).replace(tzinfo=None) != wall:
            continue  # spring-forward gap: this wall time does not exist
        t = int(utc.timestamp())
        if t <= after:
            continue  # already passed (second pass of a repeated hour)
        out.append(t)
        after = t
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            try:
                if parts[0] == "N":
                    res = next_times(parts[1], int(parts[2]), int(parts[3]), parts[4])
                elif parts[0] == "O":
                    off = datetime.fromtimestamp(int(parts[2]), ZoneInfo(parts[1])).utcoffset()
                    res = [int(off / timedelta(seconds=1))]
                else:
                    raise ValueError("unknown query " + parts[0])
                print(" ".join(str(v) for v in res))
            except Exception as e:  # reported per line so one bad row is visible
                print("ERROR " + str(e).replace("\n", " "))


if __name__ == "__main__":
    main()
