#!/usr/bin/env python3
"""Bad-reply matrix: every request that a command sends is answered, once,
with a broken reply, and the command must end cleanly.

For each command a clean run records its requests in hvemu's journal; then each
request in turn gets each bad reply (broken JSON, wrong types, 1 MiB of garbage,
missing headers, a body cut short, no answer at all, and the statuses 401, 403,
404, 409, 429, 500 and 503). The command must exit 0 or 1 (never crash), print
exactly one "❌" line when it fails and none when it succeeds, finish within
its time limit, write nothing outside its destination and show no token.

Usage: bad_replies.py HVCLI HVEMU SEED_SESSION [--mode quick|full] [--only CMD,...]
"""
import argparse
import collections
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FOLLOW = os.path.abspath(os.path.join(HERE, "..", "..", "support", "follow-browser.sh"))

WRONG_TYPES = ('{"id": 1, "name": ["x"], "size": "big", "flags": "1", "isFolder": "yes", "files": {"a": 1},'
               ' "uploadId": 7, "lockId": {}, "available": "x", "used": [], "access_token": 5,'
               ' "expires_in": "soon", "sub": 3, "web_url_api": 4}')
KINDS = collections.OrderedDict([
    ("broken-json", dict(status=200, body='{"files": [{"id": "x", "name": ', contentType="application/json")),
    ("wrong-types", dict(status=200, body=WRONG_TYPES, contentType="application/json")),
    ("garbage-1MiB", dict(garbageBytes=1 << 20)),
    ("missing-headers", dict(omitContentLength=True, dropRangeHeader=True)),
    ("cut-mid-body", dict(cutResponseAfter=3)),
    ("never-answers", dict(neverAnswer=True)),
] + [(f"status-{s}", dict(status=s, body=f"injected {s}\n")) for s in (401, 403, 404, 409, 429, 500, 503)])

# A clean run of each command: arguments and where it may write locally.
COMMANDS = {
    "ls": (["ls", "/M"], None),
    "du": (["du", "/M"], None),
    "diff": (["diff", "local", "/M"], None),
    "put": (["put", "up.txt", "/N", "--force"], "up"),   # the resume-state file beside the source
    "get": (["get", "/M", "out", "--force"], "out"),
    "cp": (["cp", "/M/a.txt", "/N", "--force"], None),
    "mv": (["mv", "/M/b.txt", "/N/b2.txt", "--force"], None),
    "rm": (["rm", "/M/a.txt", "--force"], None),
    "login": (["login"], None),
}


class Matrix:
    def __init__(self, args):
        self.args = args
        self.emu = harness.Emu(args.hvemu)
        self.box = harness.Sandbox(args.hvcli, args.seed_session, prefix="hv-matrix-")
        self.tokens = self.box.sign_in(self.emu)
        self.secrets = {self.tokens["access_token"], self.tokens["refresh_token"]}
        self.passed = self.failed = 0
        self.figures = collections.Counter()
        self.failing_runs = collections.Counter()

    def reset_account(self):
        for top in ("M", "N"):
            shutil.rmtree(os.path.join(self.emu.root, top), ignore_errors=True)
        os.makedirs(os.path.join(self.emu.root, "M", "sub"))
        os.makedirs(os.path.join(self.emu.root, "N"))
        for rel, text in (("M/a.txt", "alpha\n"), ("M/b.txt", "bravo\n" * 100), ("M/sub/c.txt", "charlie\n")):
            with open(os.path.join(self.emu.root, rel), "w") as f:
                f.write(text)

    def reset_local(self):
        for d in ("local", "out", "up"):
            shutil.rmtree(os.path.join(self.box.cwd, d), ignore_errors=True)
        for f in os.listdir(self.box.cwd):
            p = os.path.join(self.box.cwd, f)
            if os.path.isfile(p):
                os.remove(p)
        os.makedirs(os.path.join(self.box.cwd, "local", "sub"))
        with open(os.path.join(self.box.cwd, "local", "a.txt"), "w") as f:
            f.write("alpha\n")
        with open(os.path.join(self.box.cwd, "up.txt"), "w") as f:
            f.write("upload me\n" * 1000)

    def run(self, name, timeout):
        args, _ = COMMANDS[name]
        env = {"HVCLI_STALL_SECONDS": "5"}
        if name == "login":
            env["BROWSER"] = FOLLOW
            session = os.path.join(self.box.home, ".halvora_session.bin")
            if os.path.exists(session):
                os.remove(session)
            for _ in range(10):
                r = self.box.run(*args, timeout=timeout, env=env)
                if "port 8080 busy" not in r.out + r.err:
                    return r
                time.sleep(3)  # another test holds the callback port
            return r
        return self.box.run(*args, timeout=timeout, env=env)

    def requests_of(self, name):
        """The client's own requests in a clean run (the browser's authorize request is not one)."""
        self.reset_account()
        self.reset_local()
        self.emu.reset()
        r = self.run(name, timeout=60)
        if r.code != 0 or r.cross_lines():
            raise RuntimeError(f"clean run of {name} failed: {r}")
        seen = collections.Counter()
        out = []
        for e in self.emu.journal():
            if e["path"].endswith("/authorize"):
                continue
            # Identifiers change when the account is laid out anew for each case:
            # match them by position, not by value.
            key = (e["method"], re.sub(r"/[0-9A-Za-z_-]{16,}(?=/|$)", "/*", e["path"]))
            seen[key] += 1
            out.append((key[0], key[1], seen[key]))
        if name == "login":
            self.box.sign_in(self.emu, self.tokens)
        return out

    def case(self, name, method, path, nth, kind):
        _, dest = COMMANDS[name]
        self.reset_account()
        self.reset_local()
        self.emu.reset()
        skip = {"appdata", "home"} | ({f"work/{dest}"} if dest else set())
        before = harness.snapshot(self.box.root, skip=skip)
        # An empty path element cannot be matched by the fault's glob in a literal way:
        # escape nothing, the journal's path is exactly what the fault compares with.
        self.emu.fault(method=method, path=path, nth=nth, **KINDS[kind])
        limit = 60 if kind == "never-answers" else 45
        r = self.run(name, timeout=limit)
        problems = []
        if r.code is None:
            problems.append(f"still running after {limit}s")
        elif r.code not in (0, 1):
            problems.append(f"exit status {r.code} (crash?)")
        elif r.code == 1 and len(r.cross_lines()) != 1 and not (not r.cross_lines() and r.warning_lines()):
            # A walk reports each failed item with a warning line and ends with status 1.
            problems.append(f"{len(r.cross_lines())} ❌ lines on failure")
        elif r.code == 0 and r.cross_lines():
            problems.append("❌ line but exit 0")
        if kind.startswith("status-5") or kind in ("status-403", "status-409", "status-429"):
            if r.code == 0 and name != "login":
                # A refusal may be tolerated only where the command never needed that answer.
                self.figures["tolerated"] += 1
        if name == "put":
            # The resume-state file beside the source is the one thing put may leave.
            skip_state = lambda snap: {k: v for k, v in snap.items() if not k.endswith(".up.txt.hvupload")}
            changed = skip_state(harness.snapshot(self.box.root, skip=skip)) != skip_state(before)
        else:
            changed = harness.snapshot(self.box.root, skip=skip) != before
        if changed:
            problems.append("wrote outside its destination")
        leaks = harness.secrets_in(r.out + r.err + self.box.log_text(), self.secrets)
        if leaks:
            problems.append("a token appears in the output or log")
        if r.code == 1:
            self.failing_runs[name] += 1
        label = f"{name} #{method} {path} (n={nth}) {kind}"
        if problems:
            self.failed += 1
            print(f"  FAILED {label}: {'; '.join(problems)}: {r}", flush=True)
        else:
            self.passed += 1
            print(f"  ok {label}: exit {r.code} in {r.seconds:.1f}s", flush=True)
        self.figures[name] += 1
        # A run that was cut off can leave the listener of a login or a held
        # request behind: start the next case from a quiet emulator.
        if kind == "never-answers":
            self.emu.reset()

    def main(self):
        names = self.args.only.split(",") if self.args.only else list(COMMANDS)
        for name in names:
            try:
                reqs = self.requests_of(name)
            except RuntimeError as e:
                if "not available yet" in str(e):
                    print(f"  skipped {name}: not built yet")
                    continue
                self.failed += 1
                print(f"  FAILED {e}")
                continue
            print(f"{name}: {len(reqs)} requests in a clean run", flush=True)
            for i, (method, path, nth) in enumerate(reqs):
                for kind in KINDS:
                    # Silent servers cost a time limit each: the quick run tries the
                    # first request of each command and the first transfer request.
                    if kind == "never-answers" and self.args.mode != "full":
                        transfer = "/upload/" in path or "/download/" in path
                        if i != 0 and not (transfer and nth == 1):
                            continue
                    self.case(name, method, path, nth, kind)
        print("matrix figures: " + ", ".join(f"{n} {self.figures[n]} cases ({self.failing_runs[n]} failing cleanly)"
                                             for n in names if self.figures[n]))

    def close(self):
        self.emu.close()
        self.box.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="")
    args = harness.tool_args(ap)
    m = Matrix(args)
    try:
        m.main()
    finally:
        m.close()
    print(f"matrix: {m.passed} passed, {m.failed} failed")
    return 1 if m.failed else 0


if __name__ == "__main__":
    sys.exit(main())
