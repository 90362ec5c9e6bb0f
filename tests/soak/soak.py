#!/usr/bin/env python3
"""Fault soak: uploads and downloads cut by hvemu at a random byte offset, then
resumed by a second run of the same command.

Each transfer checks: the cut run fails with one "❌" line and keeps its partial
state (the resume-state file beside the source, or the partial download); the
second run succeeds, leaves no state or partial file, sends no byte the service
already had beyond a resume's checks (journal: Content-Range of the chunks,
from the byte the service held, wherever the cut fell; Range of the download,
64 KiB of overlap compared, not written), and
the final file is identical by SHA-256. Loopback only; bounded in count and time.
These runs use the settings under which nothing is tried again within a run.

Then a flaky service: every API request fails with a seeded 10 % chance (503,
429 with Retry-After: 1, a connection reset in the middle of a body, or a 401
of a token that expired), and the same number of uploads and downloads must
each succeed in one run with retries on: status 0, the file identical, and no
byte accepted twice by the service (journal: the bytes each chunk kept follow
one another from 0 to the end, and no chunk was refused for its offset).

Usage: soak.py HVCLI HVEMU SEED_SESSION [--mode quick|full] [--seed N] [--count N]
"""
import argparse
import hashlib
import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "hardening"))
import harness  # noqa: E402

CHUNK = 5 * 1024 * 1024
OVERLAP = 64 * 1024
MiB = 1024 * 1024
DEADLINE = {"quick": 15 * 60, "full": 90 * 60}  # the whole soak stops by itself after this
RETRIES = {"HALVORA_RETRIES": "4"}  # the default, set explicitly: the sandbox runs with retries off


def sizes(rng, count, mode):
    """Zero to 64 MiB: the edges of a chunk, one 64 MiB file, mostly small ones."""
    fixed = [0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 12 * MiB, 64 * MiB]
    out = fixed[:count]
    big = 64 * MiB if mode == "full" else 2 * MiB
    while len(out) < count:
        out.append(int(2 ** rng.uniform(0, 26)) if mode == "full" else int(2 ** rng.uniform(0, 21)) % big)
    rng.shuffle(out)
    return out


def write_random(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 4 * MiB)
            f.write(rng.randbytes(n))
            left -= n


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            h.update(block)
    return h.hexdigest()


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.emu = harness.Emu(args.hvemu)
        self.box = harness.Sandbox(args.hvcli, args.seed_session, prefix="hv-soak-")
        self.tokens = self.box.sign_in(self.emu)
        os.makedirs(os.path.join(self.emu.root, "Soak"))
        os.makedirs(os.path.join(self.emu.root, "SoakDown"))
        self.passed = self.failed = 0
        self.faults = {}  # random faults met in the flaky part, by kind
        self.figures = {"up": [0, 0], "down": [0, 0], "flaky": [0, 0]}  # transfers, bytes (flaky: retries)

    def check(self, what, cond, detail=""):
        if not cond:
            raise AssertionError(f"{what}: {detail}")

    def one_failure_line(self, r, what):
        self.check(what + " exits 1", r.code == 1, r)
        self.check(what + " prints one ❌ line", len(r.cross_lines()) == 1, r)

    def upload(self, i, size):
        name = f"up{i:02d}.bin"
        src = os.path.join(self.box.cwd, name)
        write_random(src, size, self.rng)
        state = os.path.join(self.box.cwd, f".{name}.hvupload")
        self.emu.reset()
        if size == 0:
            cut = 0  # nothing to cut in a body: the start's reply breaks instead
            self.emu.fault(method="POST", path="/api/v4.3/upload/resumable", cutResponseAfter=3)
        else:
            cut = self.rng.randrange(size)
            self.emu.fault(method="PUT", path="/api/v4.3/upload/resumable", nth=cut // CHUNK + 1,
                           cutRequestAfter=cut % CHUNK)
        r = self.box.run("put", name, "/Soak", "--force", timeout=300)
        self.one_failure_line(r, f"cut upload of {size} at {cut}")
        if size:
            self.check("resume state kept after the cut", os.path.exists(state))
        self.emu.reset()
        r = self.box.run("put", name, "/Soak", "--force", timeout=300)
        self.check("resumed upload succeeds", r.code == 0 and not r.cross_lines(), r)
        self.check("no resume state after success", not os.path.exists(state))
        dest = os.path.join(self.emu.root, "Soak", name)
        self.check("uploaded file identical", os.path.exists(dest) and sha(dest) == sha(src), f"size {size}")
        # What the second run sent: a probe, then chunks from where the service stood.
        ranges = []
        for e in self.emu.journal():
            if e["method"] == "PUT" and e["path"].endswith("/upload/resumable"):
                cr = e["headers"].get("Content-Range", "")
                m = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", cr)
                if m:
                    ranges.append((int(m.group(1)), int(m.group(2))))
        # Every byte that arrived before the cut is kept, inside the first
        # chunk too (the state names the chunk on its way with its digest).
        expect = cut if size else 0
        if size:
            self.check("resumed at the byte the service had", ranges and ranges[0][0] == expect,
                       f"cut {cut}, chunks {ranges}")
            for (a, b), (c, _) in zip(ranges, ranges[1:]):
                self.check("chunks follow each other", c == b + 1, ranges)
            self.check("chunks reach the end", ranges[-1][1] == size - 1, ranges)
        else:
            self.check("an empty file sends no chunk", ranges == [], ranges)
        sent = sum(b - a + 1 for a, b in ranges)
        self.figures["up"][0] += 1
        self.figures["up"][1] += size
        return f"cut at {cut}, resumed sending {sent} of {size}"

    def partials(self, folder, name):
        return [p for p in os.listdir(folder) if p != name and name in p]

    def download(self, i, size):
        name = f"down{i:02d}.bin"
        remote = os.path.join(self.emu.root, "SoakDown", name)
        write_random(remote, size, self.rng)
        dl = os.path.join(self.box.cwd, "dl")
        os.makedirs(dl, exist_ok=True)
        local = os.path.join(dl, name)
        self.emu.reset()
        if size == 0:
            cut = 0
            self.emu.fault(method="GET", path="/api/v4.3/download/*", status=503, body="busy")
        else:
            cut = self.rng.randrange(size)
            self.emu.fault(method="GET", path="/api/v4.3/download/*", cutResponseAfter=cut)
        r = self.box.run("get", f"/SoakDown/{name}", "dl", "--force", timeout=300)
        self.one_failure_line(r, f"cut download of {size} at {cut}")
        # The partial bytes sit in ".<name>.hvdownload" (its record beside it); the
        # target itself appears only when complete.
        self.check("no target before the download is complete", not os.path.exists(local), os.listdir(dl))
        kept = [p for p in (f".{name}.hvdownload",) if os.path.exists(os.path.join(dl, p))]
        have = 0
        if kept:
            p = os.path.join(dl, kept[0])
            have = os.path.getsize(p)
            # Whatever was kept is the start of the file, never anything else.
            with open(p, "rb") as f, open(remote, "rb") as g:
                self.check("partial file is a prefix", have <= cut and f.read() == g.read(have),
                           f"{have} bytes kept, cut at {cut}")
        elif cut > 0:
            self.check("partial download kept after the cut", False, os.listdir(dl))
        self.emu.reset()
        r = self.box.run("get", f"/SoakDown/{name}", "dl", "--force", timeout=300)
        self.check("resumed download succeeds", r.code == 0 and not r.cross_lines(), r)
        self.check("downloaded file identical", os.path.exists(local) and sha(local) == sha(remote), f"size {size}")
        self.check("no partial file after success", self.partials(dl, name) == [], os.listdir(dl))
        gets = [e for e in self.emu.journal() if e["method"] == "GET" and "/download/" in e["path"]]
        self.check("one download request", len(gets) == 1, [g["headers"].get("Range") for g in gets])
        # The range starts up to 64 KiB before the bytes kept: that overlap is
        # compared with the partial file, not written again.
        want = f"bytes={max(0, have - OVERLAP)}-" if have else None
        self.check("resumed after the bytes kept", gets[0]["headers"].get("Range") == want,
                   f"{gets[0]['headers'].get('Range')} vs {want}")
        self.figures["down"][0] += 1
        self.figures["down"][1] += size
        os.remove(local)
        os.remove(remote)
        return f"cut at {cut}, kept {have}, resumed from {have}"

    def flaky_upload(self, i, size):
        name = f"flaky{i:02d}.bin"
        src = os.path.join(self.box.cwd, name)
        write_random(src, size, self.rng)
        self.emu.clear_journal()
        r = self.box.run("put", name, "/SoakFlaky", "--force", timeout=600, env=RETRIES)
        self.check("upload through faults succeeds in one run", r.code == 0 and not r.cross_lines(), r)
        dest = os.path.join(self.emu.root, "SoakFlaky", name)
        self.check("uploaded file identical", os.path.exists(dest) and sha(dest) == sha(src), f"size {size}")
        self.check("no resume state after success", not os.path.exists(os.path.join(self.box.cwd, f".{name}.hvupload")))
        kept = {}
        journal = self.emu.journal()
        self.count_faults(journal)
        for e in journal:
            if e["method"] == "PUT" and e["path"].endswith("/upload/resumable"):
                self.check("no chunk refused for its offset", e["status"] != 416, e)
                if "accepted" in e:
                    kept.setdefault(e["query"], []).append(tuple(e["accepted"]))
        done = [spans for spans in kept.values() if spans and spans[-1][1] == size]
        self.check("one upload session holds the whole file", size == 0 or len(done) >= 1, kept)
        for spans in kept.values():
            for (a, b), (c, _) in zip(spans, spans[1:]):
                self.check("no byte accepted twice", c == b, spans)
        notices = [l for l in r.err.splitlines() if l.startswith("⏳ Retrying in ")]
        self.figures["flaky"][0] += 1
        self.figures["flaky"][1] += len(notices)
        return f"{len(notices)} retries"

    def flaky_download(self, i, size):
        name = f"flakydown{i:02d}.bin"
        remote = os.path.join(self.emu.root, "SoakFlakyDown", name)
        write_random(remote, size, self.rng)
        os.makedirs(os.path.join(self.box.cwd, "fdl"), exist_ok=True)
        local = os.path.join(self.box.cwd, "fdl", name)
        self.emu.clear_journal()
        r = self.box.run("get", f"/SoakFlakyDown/{name}", "fdl", "--force", timeout=600, env=RETRIES)
        self.check("download through faults succeeds in one run", r.code == 0 and not r.cross_lines(), r)
        self.check("downloaded file identical", os.path.exists(local) and sha(local) == sha(remote), f"size {size}")
        self.check("no partial file after success", self.partials(os.path.join(self.box.cwd, "fdl"), name) == [],
                   os.listdir(os.path.join(self.box.cwd, "fdl")))
        notices = [l for l in r.err.splitlines() if l.startswith("⏳ Retrying in ")]
        self.figures["flaky"][0] += 1
        self.figures["flaky"][1] += len(notices)
        self.count_faults(self.emu.journal())
        os.remove(local)
        os.remove(remote)
        return f"{len(notices)} retries"

    def count_faults(self, journal):
        for e in journal:
            if e.get("chaos"):
                self.faults[e["chaos"]] = self.faults.get(e["chaos"], 0) + 1

    def run_flaky(self, start):
        os.makedirs(os.path.join(self.emu.root, "SoakFlaky"), exist_ok=True)
        os.makedirs(os.path.join(self.emu.root, "SoakFlakyDown"), exist_ok=True)
        self.emu.reset()
        self.emu.admin("POST", "chaos", {"seed": self.args.seed, "rate": 0.1,
                                         "kinds": ["503", "429", "reset", "401"], "path": "/api/*"})
        work = [("flaky_upload", i, s) for i, s in enumerate(sizes(self.rng, self.args.count, self.args.mode))]
        work += [("flaky_download", i, s) for i, s in enumerate(sizes(self.rng, self.args.count, self.args.mode))]
        for kind, i, size in work:
            if time.monotonic() - start > DEADLINE[self.args.mode]:
                print(f"  FAILED soak deadline reached before {kind} {i}")
                self.failed += 1
                break
            try:
                detail = getattr(self, kind)(i, size)
                self.passed += 1
                print(f"  ok {kind} {i:02d} size {size}: {detail}", flush=True)
            except AssertionError as e:
                self.failed += 1
                print(f"  FAILED {kind} {i:02d} size {size}: {e}", flush=True)
        self.emu.reset()

    def run(self):
        start = time.monotonic()
        print(f"soak seed {self.args.seed} (repeat with HV_SOAK_SEED={self.args.seed}), mode {self.args.mode}", flush=True)
        work = [("upload", i, s) for i, s in enumerate(sizes(self.rng, self.args.count, self.args.mode))]
        work += [("download", i, s) for i, s in enumerate(sizes(self.rng, self.args.count, self.args.mode))]
        if self.args.part == "flaky":
            work = []
        probe = self.box.run("get", "/SoakDown", "probe", timeout=60)
        if "not available yet" in probe.out + probe.err:
            print("  skipped: the transfer commands are not built yet")
            return
        for kind, i, size in work:
            if time.monotonic() - start > DEADLINE[self.args.mode]:
                print(f"  FAILED soak deadline reached before {kind} {i}")
                self.failed += 1
                break
            try:
                detail = getattr(self, kind)(i, size)
                self.passed += 1
                print(f"  ok {kind} {i:02d} size {size}: {detail}", flush=True)
            except AssertionError as e:
                self.failed += 1
                print(f"  FAILED {kind} {i:02d} size {size}: {e}", flush=True)
        if self.args.part in ("all", "flaky"):
            self.run_flaky(start)
        texts = self.box.outputs + [self.box.log_text()]
        leaks = [s for t in texts for s in harness.secrets_in(t, [self.tokens["access_token"], self.tokens["refresh_token"]])]
        if leaks:
            self.failed += 1
            print("  FAILED a token appears in the console output or the log")
        else:
            self.passed += 1
        up, down = self.figures["up"], self.figures["down"]
        print(f"soak figures: {up[0]} uploads ({up[1] / MiB:.1f} MiB) and {down[0]} downloads "
              f"({down[1] / MiB:.1f} MiB) cut and resumed; {self.figures['flaky'][0]} transfers through a "
              f"flaky service with {self.figures['flaky'][1]} retries (faults: "
              f"{', '.join(f'{k} {v}' for k, v in sorted(self.faults.items())) or 'none'}); "
              f"{time.monotonic() - start:.0f}s in all")

    def close(self):
        self.emu.close()
        self.box.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--count", type=int, default=30)
    ap.add_argument("--part", choices=["all", "cut", "flaky"], default="all",
                    help="cut: cut and resumed in a second run; flaky: retried within one run")
    args = harness.tool_args(ap)
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    soak = Soak(args)
    try:
        soak.run()
    finally:
        soak.close()
    print(f"soak: {soak.passed} passed, {soak.failed} failed")
    return 1 if soak.failed else 0


if __name__ == "__main__":
    sys.exit(main())
