"""Adoption and report load through the built service (see run.sh).

  adoption_load.py <repo> <build-dir> <work-dir> <services.env> DEVICES SECONDS CLIENTS

1. N simulated devices are adopted one after another: POST, then wait until
   the device reads CONNECTED.
2. CLIENTS front ends open the event socket; one of them never reads. Four of
   the others decode every event; the rest read and count frames.
3. Every device publishes "info" twice a second for SECONDS seconds; each
   report carries its number and publish time in `source`. A broker
   subscriber (mosquitto_sub) on the status topics records when the broker
   delivered each report: the baseline of the same reports in the same run.
4. Printed: adoption times, publish -> "DEVICE_UPDATED" latency at the
   decoding front ends beside publish -> delivery at the broker subscriber
   (p50, p99, ratio), the usage-statistics refreshes the reports made (per
   second of the report phase), the service's resident memory, and every
   device's sequence as seen by each decoding front end: a lost or
   reordered report makes the exit status 1.
"""
import asyncio
import base64
import os
import secrets
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/e2e"))
from harness import (INTERNAL_PORT, Failure, Stack, binme_decode, main_guard, rss_kib,  # noqa: E402
                     wait_until)

TICK_MS = 500
DECODERS = 4


def say(text):
    print(f"adoption_load: {text}", flush=True)


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * (len(ordered) - 1)))))
    return ordered[k]


def parse_tick(source):
    """(n, publish time in s) of a "tick-<n>-<unix us>" source, or None."""
    if not isinstance(source, str) or not source.startswith("tick-"):
        return None
    try:
        _, n, us = source.split("-")
        return int(n), int(us) / 1e6
    except ValueError:
        return None


class FrontEnds:
    """CLIENTS event-socket clients on one asyncio loop of their own."""

    def __init__(self, count):
        self.count = count
        self.loop = asyncio.new_event_loop()
        self.stop = None
        self.connected = 0
        self.error = None
        self.frames = [0] * count
        # Per decoding client: device id -> list of tick numbers in arrival order.
        self.seqs = [dict() for _ in range(min(DECODERS, max(0, count - 1)))]
        self.latency = []  # seconds, publish -> arrival, every decoding client
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        wait_until("every front end connected", lambda: self.connected == count or self._failed(), 60)

    def _failed(self):
        if self.error:
            raise Failure(f"front ends: {self.error}")
        return False

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.stop = asyncio.Event()
        try:
            self.loop.run_until_complete(asyncio.gather(*(self._client(i) for i in range(self.count))))
        except Exception as e:
            self.error = repr(e)

    async def _client(self, index):
        reader, writer = await asyncio.open_connection("127.0.0.1", INTERNAL_PORT)
        key = base64.b64encode(secrets.token_bytes(16)).decode()
        writer.write((f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{INTERNAL_PORT}\r\n"
                      f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError(f"upgrade refused: {head[:80]!r}")
        self.connected += 1
        if index == self.count - 1:  # the one that never reads
            await self.stop.wait()
            writer.close()
            return
        decoder = index if index < len(self.seqs) else None
        buf = bytearray()
        reading = asyncio.ensure_future(reader.read(1 << 20))
        stopping = asyncio.ensure_future(self.stop.wait())
        while True:
            done, _ = await asyncio.wait({reading, stopping}, return_when=asyncio.FIRST_COMPLETED)
            if stopping in done:
                reading.cancel()
                break
            chunk = reading.result()
            if not chunk:
                stopping.cancel()
                break
            now = time.time()
            buf += chunk
            at = 0
            while True:
                frame = self._frame(buf, at)
                if frame is None:
                    break
                opcode, start, end = frame
                if opcode == 2:
                    self.frames[index] += 1
                    if decoder is not None:
                        self._decode(decoder, bytes(buf[start:end]), now)
                at = end
            del buf[:at]
            reading = asyncio.ensure_future(reader.read(1 << 20))
        writer.close()

    @staticmethod
    def _frame(buf, at):
        """(opcode, payload start, payload end) of a whole server frame at `at`."""
        if len(buf) - at < 2:
            return None
        opcode, size = buf[at] & 0x0F, buf[at + 1] & 0x7F
        start = at + 2
        if size == 126:
            if len(buf) - at < 4:
                return None
            size, start = struct.unpack_from(">H", buf, at + 2)[0], at + 4
        elif size == 127:
            if len(buf) - at < 10:
                return None
            size, start = struct.unpack_from(">Q", buf, at + 2)[0], at + 10
        if len(buf) < start + size:
            return None
        return opcode, start, start + size

    def _decode(self, decoder, payload, now):
        header, body = binme_decode(payload)
        if not header or header.get("event") != "DEVICE_UPDATED" or not isinstance(body, dict):
            return
        tick = parse_tick((body.get("info") or {}).get("source"))
        if tick is None:
            return
        n, published = tick
        seq = self.seqs[decoder].setdefault(body.get("id"), [])
        # Other updates of the row repeat the latest info: not a new report.
        if seq and seq[-1] == n:
            return
        seq.append(n)
        self.latency.append(now - published)

    def close(self):
        if self.stop is not None:
            self.loop.call_soon_threadsafe(self.stop.set)
        self.thread.join(30)


def broker_latencies(path):
    """publish -> delivery at the broker subscriber, one per tick report."""
    out = []
    for line in open(path, errors="replace"):
        parts = line.split()
        if len(parts) != 2:
            continue
        try:
            received = float(parts[0])
            header, body = binme_decode(bytes.fromhex(parts[1]))
        except ValueError:
            continue
        if not header or header.get("name") != "info" or not isinstance(body, dict):
            continue
        tick = parse_tick(body.get("source"))
        if tick:
            out.append(received - tick[1])
    return out


STATS_SETTLE_S = 11


def stats_updates(s):
    """Rows updated so far in the aggregate and in the device statistics table."""
    row = s.sql("SELECT coalesce(sum(n_tup_upd) FILTER (WHERE relname = 'analytics'), 0),"
                " coalesce(sum(n_tup_upd) FILTER (WHERE relname = 'device_analytics'), 0)"
                " FROM pg_stat_user_tables")
    agg, dev = row.split("|")
    return int(agg), int(dev)


def settled_stats_updates(s):
    """stats_updates once the server's counters have caught up.

    A backend hands its counts over when it goes idle, at most once a second,
    otherwise within 10 s; so the counts are taken once they stood still for
    STATS_SETTLE_S (None when they never did within a minute)."""
    last, since = stats_updates(s), time.monotonic()
    give_up = since + 60
    while time.monotonic() < give_up:
        time.sleep(0.5)
        now = stats_updates(s)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= STATS_SETTLE_S:
            return last
    return None


def run(stack, devices, seconds, clients):
    s = stack
    sims = s.start_device_sim(devices, "--beacon-period", "2s")
    macs = [d["mac"] for d in sims]
    s.start_service()
    pid = s.service_pid()
    rss_start = rss_kib(pid)

    def all_listed():
        found = {d["mac"]: d["id"] for d in s.candidates() if d.get("state") == "READY_TO_ADD"}
        return found if all(m in found for m in macs) else None

    ids = wait_until(f"discovery of {devices} devices", all_listed, 180, 0.5)
    say(f"{devices} devices discovered; adopting them one after another")

    took = []
    begin = time.monotonic()
    for mac in macs:
        t0 = time.monotonic()
        status, answer = s.call("POST", "/devices", {"id": ids[mac]})
        if status != 202:
            raise Failure(f"POST /devices for {mac}: {status} {answer}")
        wait_until(f"{mac} CONNECTED", lambda: (s.device_view(ids[mac]) or {}).get("state") == "CONNECTED", 120, 0.02)
        took.append(time.monotonic() - t0)
    adoption_total = time.monotonic() - begin
    rss_adopted = rss_kib(pid)
    say(f"adopted {devices} in {adoption_total:.1f} s: per device median {statistics.median(took) * 1000:.0f} ms,"
        f" max {max(took) * 1000:.0f} ms")

    fronts = FrontEnds(clients)
    broker_out = os.path.join(s.work, "broker.txt")
    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", s.svc["TAVRI_MQTT_PORT"], "-q", "1",
                            "-t", "+/+/status", "-F", "%U %x"], stdout=open(broker_out, "wb"),
                           stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(1)  # the subscriber's subscription is in place before the first report
        # Every "info" refreshes the device's statistics: one transaction that
        # updates the aggregate row once and the device's row once.
        stats_before = settled_stats_updates(s)
        for mac in macs:
            s.sim("PUT", f"/devices/{mac}/script", {"infoTickMs": TICK_MS})
        say(f"{devices} devices report info every {TICK_MS} ms for {seconds} s to {clients} front ends"
            f" (one never reads)")
        rss_peak = rss_adopted
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(1)
            rss_peak = max(rss_peak, rss_kib(pid))
        for mac in macs:
            s.sim("PUT", f"/devices/{mac}/script", {"infoTickMs": 0})
        published = {ids[d["mac"]]: d["infoTicks"] for d in s.sim("GET", "/devices")[1]}

        def drained():
            return all(n == 0 or (seq.get(i) and seq[i][-1] >= n) for seq in fronts.seqs for i, n in published.items())

        try:
            wait_until("the last reports at every decoding front end", drained, 30, 0.2)
        except Failure:
            pass  # counted as lost below
    finally:
        time.sleep(0.5)
        sub.terminate()
        sub.wait()
        fronts.close()

    stats_after = settled_stats_updates(s) if stats_before else None
    rss_end = rss_kib(pid)
    lost = reordered = 0
    for seq in fronts.seqs:
        for device_id, n in published.items():
            got = seq.get(device_id, [])
            reordered += sum(1 for a, b in zip(got, got[1:]) if b < a)
            lost += len(set(range(1, n + 1)) - set(got))
    broker = broker_latencies(broker_out)
    svc = fronts.latency
    total = sum(published.values())
    ms = lambda v: v * 1000  # noqa: E731
    say(f"reports published: {total} ({total / max(seconds, 1):.0f}/s);"
        f" broker subscriber got {len(broker)}, each decoding front end {len(svc) // max(1, len(fronts.seqs))}")
    say(f"publish -> DEVICE_UPDATED at the front ends: p50 {ms(percentile(svc, 50)):.2f} ms,"
        f" p99 {ms(percentile(svc, 99)):.2f} ms")
    say(f"publish -> delivery at the broker subscriber: p50 {ms(percentile(broker, 50)):.2f} ms,"
        f" p99 {ms(percentile(broker, 99)):.2f} ms")
    if broker and svc:
        say(f"ratio service/broker: p50 {percentile(svc, 50) / percentile(broker, 50):.1f}x,"
            f" p99 {percentile(svc, 99) / percentile(broker, 99):.1f}x")
    if stats_before and stats_after:
        refreshes, dev_rows = (a - b for a, b in zip(stats_after, stats_before))
        say(f"statistics refreshes during the report phase: {refreshes} ({refreshes / max(seconds, 1):.0f}/s"
            f" over {seconds:g} s) for {total} info reports; device statistics rows updated: {dev_rows}")
    else:
        say("statistics refreshes: the server's counters did not settle; not counted")
    readers = fronts.frames[:-1]
    say(f"frames read per front end: min {min(readers)}, max {max(readers)}")
    say(f"service RSS: {rss_start // 1024} MiB at start, {rss_adopted // 1024} MiB after adoption,"
        f" {rss_peak // 1024} MiB peak under load, {rss_end // 1024} MiB at the end")
    say(f"per-device order at {len(fronts.seqs)} decoding front ends: {lost} lost, {reordered} reordered")
    if lost or reordered:
        raise Failure("updates were lost or reordered")


def main():
    repo, build, work, env = sys.argv[1:5]
    devices, seconds, clients = int(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7])
    if clients < 2:
        sys.exit("adoption_load: at least 2 front ends (one of them never reads)")
    stack = Stack(repo, build, work, env)

    def go():
        try:
            stack.prepare()
            stack.start_console_sim()
            stack.write_config()
            run(stack, devices, seconds, clients)
        finally:
            stack.close()

    return main_guard(go)


if __name__ == "__main__":
    sys.exit(main())
