"""Album art through the built service, seen from outside: an adopted
device-sim device reports a track whose cover is a path on the device; the
service fetches it once per album from the device's plain-HTTP port, names it
by the album's name-based UUID and serves the device's exact bytes; covers
named by full URLs that point at loopback, private or the console's own
addresses (another device, the console itself) are refused without a
connection, and a cover the device does not have leaves nothing behind. Run
by stack_test.sh inside a network namespace.

  albumart_road.py <repo> <build-dir> <work-dir> <services.env>
"""
import base64
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request
import uuid

from harness import INTERNAL_PORT, Failure, Stack, main_guard, wait_until

ARTIST = "Zoë Ørsted"  # not ASCII: the id is made from the UTF-8 bytes
ALBUM = "Night Shift"
# A public-looking address (TEST-NET-1) given to the console: only the check
# of the console's own addresses can refuse it.
OWN_ADDRESS = "192.0.2.10"


def step(text):
    print(f"albumart_road: {text}", flush=True)


def expect(cond, text):
    if not cond:
        raise Failure(text)


def track_id(artist, album):
    return str(uuid.uuid3(uuid.NAMESPACE_URL, artist + album))


def get_raw(path):
    """(status, content type, bytes) of a GET on the internal server."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{INTERNAL_PORT}{path}", timeout=30) as resp:
            return resp.status, resp.headers.get("Content-Type", ""), resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read()


class Road:
    def __init__(self, stack):
        self.s = stack
        self.titles = 0

    def report(self, mac, artist, album, cover):
        """Reports a new track (a new title each time) of `album` with `cover`."""
        self.titles += 1
        body = {"title": f"/music/{album}/track-{self.titles}.m4a", "artist": artist, "album": album,
                "length": 240, "current": 1, "cover_path": cover}
        status, answer = self.s.sim("POST", f"/devices/{mac}/report", {"name": "metadata", "body": body})
        expect(status == 200, f"metadata report: {status} {answer}")
        return body["title"]

    def cover_requests(self, mac, path=None):
        return [e for e in self.s.sim_events(f"mac={mac}&what=cover")
                if path is None or e["name"] == path]

    def fetched(self, mac, path):
        """Waits until the device served `path` once; the downloader works
        through its queue in order, so every earlier report is done then."""
        wait_until(f"{path} fetched from {mac}", lambda: self.cover_requests(mac, path), 60, 0.1)

    def run(self):
        s = self.s
        s.write_config(adoption_timeout=20)
        art_dir = json.load(open(s.config))["albumart"]["folder"]
        devices = s.start_device_sim(2, "--beacon-period", "1s")
        player, other = devices[0], devices[1]
        expect(os.environ.get("TAVRI_NETNS"), "not inside the namespace of scripts/netns-run.sh")
        subprocess.run(["ip", "addr", "add", f"{OWN_ADDRESS}/32", "dev", "lo"], check=True)
        s.start_service()

        def listed():
            return next((d for d in s.candidates()
                         if d["mac"] == player["mac"] and d.get("state") == "READY_TO_ADD"), None)

        dev_id = wait_until("discovery of the player", listed, 90, 0.5)["id"]
        status, answer = s.call("POST", "/devices", {"id": dev_id})
        expect(status == 202, f"POST /devices: {status} {answer}")
        wait_until("the player connected", lambda: (s.device_view(dev_id) or {}).get("state") == "CONNECTED", 90, 0.2)

        step("a track whose cover is a path on the device: fetched from it and served as the same PNG")
        status, cover = s.sim("PUT", f"/devices/{player['mac']}/cover", {"path": "/airplay/cover.png"})
        expect(status == 200, f"setting the cover: {status} {cover}")
        picture = base64.b64decode(cover["base64"])
        expect(picture.startswith(b"\x89PNG\r\n\x1a\n"), "device-sim's cover is not a PNG")
        tid = track_id(ARTIST, ALBUM)
        title = self.report(player["mac"], ARTIST, ALBUM, "/airplay/cover.png")
        view = wait_until("the reported track in the device view",
                          lambda: (lambda v: v if v and v["now_playing"].get("song") == title else None)(
                              s.device_view(dev_id)), 30, 0.1)
        expect(view["now_playing"]["cover_path"] == f"/api/v1/albumart/{tid}",
               f"cover_path {view['now_playing']['cover_path']}, expected the album's id {tid}")
        self.fetched(player["mac"], "/airplay/cover.png")
        status, ctype, body = wait_until("the picture served",
                                         lambda: (lambda r: r if r[0] == 200 else None)(
                                             get_raw(f"/api/v1/albumart/{tid}")), 30, 0.1)
        expect(body == picture, f"served {len(body)} bytes, not the device's {len(picture)}")
        expect(ctype.split(";")[0].strip() == "image/png", f"served as {ctype!r}")

        step("a second track of the same album fetches nothing")
        self.report(player["mac"], ARTIST, ALBUM, "/airplay/cover.png")
        # A new album afterwards: once its cover is fetched, the report before it is done.
        status, _ = s.sim("PUT", f"/devices/{player['mac']}/cover", {"path": "/airplay/next.png"})
        expect(status == 200, "setting the second cover")
        self.report(player["mac"], ARTIST, "Day Shift", "/airplay/next.png")
        self.fetched(player["mac"], "/airplay/next.png")
        requests = self.cover_requests(player["mac"], "/airplay/cover.png")
        expect(len(requests) == 1, f"the album's cover was requested {len(requests)} times: {requests}")

        step("covers refused (full URLs at loopback, private or own addresses) or missing: logged, no file")
        def refused(url, why):
            return url, (f"retrieving spotify album art: \"exec http do: GET {url}: address refused: address ",
                         f"{why}\"")

        failing = [
            # (cover, what its error log line holds)
            refused(f"http://{other['ip']}/cover.png", f"{other['ip']} is loopback"),
            refused(f"http://localhost:{INTERNAL_PORT}/api/v1/albumart/{tid}", " is loopback"),
            refused(f"http://10.77.0.1:{INTERNAL_PORT}/api/v1/info", "10.77.0.1 is private"),
            refused(f"http://{OWN_ADDRESS}:{INTERNAL_PORT}/api/v1/info", f"{OWN_ADDRESS} is the console's own"),
            ("/airplay/missing.png", ("retrieving airplay album art: \"unexpected status code: 404",)),
            # A page at the device's own cover path, declared a picture: never served from our origin.
            ("/airplay/page.png", ("retrieving airplay album art: ", "not an image")),
        ]
        page = base64.b64encode(b"<html><script>alert(1)</script></html>").decode()
        status, _ = s.sim("PUT", f"/devices/{player['mac']}/cover",
                          {"path": "/airplay/page.png", "base64": page, "contentType": "image/png"})
        expect(status == 200, "setting the page cover")
        for i, (cover, _) in enumerate(failing):
            self.report(player["mac"], ARTIST, f"Failing {i}", cover)
        status, _ = s.sim("PUT", f"/devices/{player['mac']}/cover", {"path": "/airplay/last.png"})
        expect(status == 200, "setting the last cover")
        self.report(player["mac"], ARTIST, "Last Shift", "/airplay/last.png")
        self.fetched(player["mac"], "/airplay/last.png")
        log = os.path.join(s.work, "logs", "albumart.log")
        for i, (cover, texts) in enumerate(failing):
            def logged():
                lines = open(log, errors="replace").read().splitlines() if os.path.exists(log) else []
                return any("[error]" in l and all(t in l for t in texts) for l in lines)

            wait_until(f"the error log line of {cover} in {log}", logged, 30, 0.1)
            expect(not os.path.exists(os.path.join(art_dir, track_id(ARTIST, f"Failing {i}"))),
                   f"a file was stored for the cover {cover}")
        asked = self.cover_requests(other["mac"])
        expect(not asked, f"the other device was asked for a cover: {asked}")
        missing = self.cover_requests(player["mac"], "/airplay/missing.png")
        expect([e["detail"]["status"] for e in missing] == [404], f"the missing cover's requests: {missing}")
        stored = sorted(os.listdir(art_dir))
        want = sorted(track_id(ARTIST, a) for a in (ALBUM, "Day Shift", "Last Shift"))
        expect(stored == want, f"album-art folder holds {stored}, expected {want}")


def main():
    repo, build, work, env = sys.argv[1:5]
    stack = Stack(repo, build, work, env)

    def run():
        try:
            stack.prepare()
            stack.start_console_sim()
            Road(stack).run()
            step("passed")
        finally:
            stack.close()

    return main_guard(run)


if __name__ == "__main__":
    sys.exit(main())
