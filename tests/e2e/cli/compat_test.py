#!/usr/bin/env python3
"""With HALVORA_RETRIES=0 and HALVORA_TRANSFERS=1 the program behaves and
prints exactly as it did before retries and parallel transfers existed.

A scripted tour of the main commands (ls, df, du, mkdir, touch, put, get, cat,
cp, mv, rm, diff; answers at their questions and failures included) runs
against a private hvemu. Each step's status, standard output and standard
error, and at the end the remote and local trees, are compared with the golden
record compat/tour.txt. That record was written by the program as it was
before (built from commit c664e0f) with --record; the same tour over the same
service must give the same bytes. Only what differs from run to run is
normalised: the service's port, the scratch folders, the time of things the
tour itself makes, and the number of redraws of a progress bar.

Where a later mend changed a text on purpose, CHANGED says how the old record
turns into what the program prints now; nothing else may differ.

usage: compat_test.py HVCLI HVEMU SEED_SESSION [--record]
HVCLI and SEED_SESSION may be Windows programs, run under wine (see hvtarget.py);
their local paths are compared in the Linux form.

To record it again (after adding a step), build the earlier program apart
    git worktree add /tmp/old c664e0f
    cmake -S /tmp/old -B /tmp/old/build -G Ninja && cmake --build /tmp/old/build --target hvcli
and run this script with --record and /tmp/old/build/bin/hvcli as HVCLI (the
hvemu and seed program of the current build).
"""
import hashlib
import os
import random
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hardening"))
import harness  # noqa: E402
import hvtarget  # noqa: E402

HVCLI = HVEMU = SEED = None
RECORD = False
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "compat", "tour.txt")

OLD = {"HALVORA_RETRIES": "0", "HALVORA_TRANSFERS": "1", "TZ": "UTC"}
SEEDED = 1_700_000_000   # the times of everything the tour starts with
MADE = 1_710_000_000     # what anything made during the tour is set to afterwards
MiB = 1024 * 1024


def data(seed, size):
    return random.Random(seed).randbytes(size)


def write(path, content, mtime=SEEDED):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    os.utime(path, (mtime, mtime))


# A run of progress redraws ("\r" + a 50-cell bar): how many depends on timing.
PROGRESS_RUN = re.compile(r"(?:\r[^\r\n]*\[[=> ]{50}\][^\r\n]*)+")


def squash(text):
    return PROGRESS_RUN.sub(lambda m: "\r" + m.group(0).rsplit("\r", 1)[1], text)


# Deliberate changes since the old program, as (how the old record becomes the
# new one) per step.
def _cat_failure_on_stderr(rec):
    # cat: standard output carries the file's bytes alone; the failure line goes to standard error.
    return dict(rec, stdout="", stderr=rec["stdout"] + rec["stderr"])


CHANGED = {"cat-missing": _cat_failure_on_stderr}


class Tour:
    """The service, the sandbox and the steps; `run` gives every record."""

    def __init__(self, flags=()):
        self.emu = harness.Emu(HVEMU)
        self.box = harness.Sandbox(HVCLI, SEED, prefix="hv-compat-")
        self.box.env.update(OLD)
        # The same settings as flags instead: the variables then stay unset.
        self.flags = list(flags)
        if self.flags:
            for k in ("HALVORA_RETRIES", "HALVORA_TRANSFERS"):
                self.box.env.pop(k, None)
        self.box.sign_in(self.emu)
        self.ids = {}
        self.seed()

    def close(self):
        self.emu.close()
        self.box.close()

    def remote(self, rel):
        return os.path.join(self.emu.root, *rel.split("/"))

    def local(self, rel):
        return os.path.join(self.box.cwd, *rel.split("/"))

    def seed(self):
        for rel, content in (("Docs/a.txt", "alpha\n"), ("Docs/b.bin", data(1, 300_000)),
                             ("Docs/sub/c.txt", "charlie\n"), ("Docs/sub/deep/d.txt", "delta"),
                             ("Media/pic.jpg", data(2, 1536))):
            write(self.remote(rel), content)
        os.makedirs(self.remote("Empty"))
        for rel, content in (("up/one.txt", "one\n"), ("up/two.txt", "two two\n"),
                             ("up/nested/three.txt", "3"), ("up/nested/big.bin", data(3, 5 * MiB + 1234)),
                             ("a.txt", "alpha\n")):
            write(self.local(rel), content)
        self.settle()

    def settle(self):
        """Gives every folder, and every file made during the tour, one fixed time."""
        for top in (self.emu.root, self.box.cwd):
            for base, dirs, files in os.walk(top):
                dirs[:] = [d for d in dirs if d != ".hvemu"]
                for n in dirs + files:
                    p = os.path.join(base, n)
                    st = os.lstat(p)
                    if os.path.isdir(p) or st.st_mtime > SEEDED + 86400 * 30:
                        os.utime(p, (MADE, MADE), follow_symlinks=False)

    def normal(self, text):
        text = hvtarget.local_paths(text)
        text = text.replace(self.emu.origin, "<service>")
        text = text.replace(self.box.root, "<box>").replace(self.emu.root, "<account>")
        text = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:<port>", text)
        # The service's identifiers are drawn anew for each account: each one
        # is named by the order it first appears in.
        text = re.sub(r"\b[0-9a-f]{20}(?:[0-9a-f]{12})?\b", lambda m: "<id%d>" % self.ids.setdefault(m.group(0), len(self.ids) + 1),
                      text)
        return squash(text)

    def tree(self, top):
        rows = []
        for base, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d != ".hvemu")
            for n in sorted(dirs + files):
                p = os.path.join(base, n)
                rel = os.path.relpath(p, top)
                if os.path.isdir(p):
                    rows.append(rel + "/")
                else:
                    with open(p, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()[:16]
                    rows.append("%s %d %s" % (rel, os.path.getsize(p), digest))
        return "\n".join(sorted(rows)) + "\n"

    # name, words, answers on standard input, what to change before the step
    def steps(self):
        def touch_local(rel, content):
            return lambda: write(self.local(rel), content)

        def fault(before=None, **f):
            def prepare():
                if before:
                    before()
                self.emu.reset()
                self.emu.fault(**f)
            return prepare

        return [
            ("ls-roots", ["ls"], "", None),
            ("ls-folder", ["ls", "/Docs"], "", None),
            ("ls-any-case", ["ls", "/docs/SUB"], "", None),
            ("ls-missing", ["ls", "/Nope"], "", None),
            ("df", ["df"], "", None),
            ("du-folder", ["du", "/Docs"], "", None),
            ("du-file", ["du", "/Docs/a.txt"], "", None),
            ("du-missing", ["du", "/Docs/none.txt"], "", None),
            ("mkdir-new", ["mkdir", "/Docs/New/Deeper"], "", None),
            ("mkdir-existing", ["mkdir", "/Docs/New"], "", None),
            ("touch-new", ["touch", "/Docs/New/t.txt"], "", None),
            ("touch-existing", ["touch", "/Docs/New/t.txt"], "", None),
            ("put-tree", ["put", "up", "/Docs"], "", None),
            ("put-tree-answers", ["put", "up", "/Docs"], "n\ny\nq\n", touch_local("up/nested/three.txt", "33")),
            ("put-tree-skip-all", ["put", "up", "/Docs"], "s\n", None),
            ("put-tree-all", ["put", "up", "/Docs"], "y\na\n", touch_local("up/two.txt", "two 2\n")),
            ("put-file", ["put", "a.txt", "/Docs/New"], "", None),
            ("put-file-clash-no", ["put", "a.txt", "/Docs/New"], "\n", None),
            ("put-missing-local", ["put", "missing.txt", "/Docs"], "", None),
            ("put-missing-destination", ["put", "up", "/Nope/x"], "", None),
            ("get-tree", ["get", "/Docs/sub", "down"], "", None),
            ("get-tree-answers", ["get", "/Docs/sub", "down"], "n\ny\n", None),
            ("get-tree-quit", ["get", "/Docs/sub", "down"], "q\n", None),
            ("get-file-clash-no-answer", ["get", "/Docs/b.bin", "."], "", touch_local("b.bin", "old")),
            ("get-file-clash-yes", ["get", "/Docs/b.bin", "."], "y\n", None),
            ("get-file-force", ["get", "/Docs/a.txt", ".", "-f"], "", None),
            ("get-missing", ["get", "/Docs/none.txt", "."], "", None),
            ("cat", ["cat", "/Docs/sub/deep/d.txt"], "", None),
            ("cat-missing", ["cat", "/Docs/none.txt"], "", None),
            ("cp-file", ["cp", "/Docs/a.txt", "/Docs/a-copy.txt"], "", None),
            ("cp-folder", ["cp", "/Docs/sub", "/Media/subcopy"], "", None),
            ("cp-clash-no", ["cp", "/Docs/a.txt", "/Docs/a-copy.txt"], "n\n", None),
            ("cp-clash-yes", ["cp", "/Docs/b.bin", "/Docs/a-copy.txt"], "y\n", None),
            ("cp-missing", ["cp", "/Docs/none", "/Docs/x"], "", None),
            ("mv-declined", ["mv", "/Docs/a-copy.txt", "/Media/"], "n\n", None),
            ("mv-into-folder", ["mv", "/Docs/a-copy.txt", "/Media/"], "y\n", None),
            ("mv-rename-forced", ["mv", "-f", "/Media/a-copy.txt", "/Media/renamed.bin"], "", None),
            ("mv-missing", ["mv", "-f", "/Docs/none", "/Media/"], "", None),
            ("rm-declined", ["rm", "/Docs/New/t.txt"], "n\n", None),
            ("rm-file", ["rm", "/Docs/New/t.txt"], "y\n", None),
            ("rm-folder-forced", ["rm", "-f", "/Media/subcopy"], "", None),
            ("rm-missing", ["rm", "-f", "/Docs/none"], "", None),
            ("diff-differences", ["diff", "up", "/Docs/up"], "", touch_local("up/only-here.txt", "local")),
            ("diff-identical", ["diff", "down/sub", "/Docs/sub"], "", None),
            ("diff-missing-remote", ["diff", "up", "/Docs/nothing"], "", None),
            # Faults: what stops a run today must stop it just the same.
            ("ls-busy", ["ls", "/Docs"], "",
             fault(method="GET", path="/api/v4.3/files/*/contents", status=503, body="busy")),
            # (A chunk refused, not cut: how far the bar gets before a cut depends on timing.)
            ("put-refused-chunk", ["put", "cut.bin", "/Media"], "",
             fault(method="PUT", path="/api/v4.3/upload/resumable", nth=2, status=500, body="disk full",
                   before=touch_local("cut.bin", data(4, 6 * MiB)))),
            ("put-resumed", ["put", "cut.bin", "/Media"], "", None),
            ("get-cut", ["get", "/Media/cut.bin", "dl"], "",
             fault(method="GET", path="/api/v4.3/download/*", cutResponseAfter=1_000_000)),
            ("get-resumed", ["get", "/Media/cut.bin", "dl"], "", None),
            ("get-refused", ["get", "/Media/pic.jpg", "dl"], "",
             fault(method="GET", path="/api/v4.3/download/*", status=500, body="broken")),
            ("ls-after", ["ls", "/Docs/up/nested"], "", None),
            ("ls-media-after", ["ls", "/Media"], "", None),
        ]

    def run(self):
        records = []
        for name, words, stdin, prepare in self.steps():
            if prepare:
                prepare()
                self.settle()
            r = self.box.run(*words, *self.flags, stdin=stdin.encode(), timeout=120)
            records.append({"name": name, "words": " ".join(words), "status": r.code,
                            "stdout": self.normal(r.out), "stderr": self.normal(r.err)})
            self.settle()
        records.append({"name": "account-after", "words": "", "status": 0,
                        "stdout": self.tree(self.emu.root), "stderr": ""})
        records.append({"name": "local-after", "words": "", "status": 0,
                        "stdout": self.tree(self.box.cwd), "stderr": ""})
        return records


# The record's text: one block per step, each part a header line and its text
# with every line prefixed by "|" (so a missing final line end stays visible),
# a carriage return shown as "\u240d".
def dump(records):
    out = []
    for rec in records:
        out.append("=== %s: hvcli %s\n" % (rec["name"], rec["words"]))
        out.append("status %s\n" % rec["status"])
        for part in ("stdout", "stderr"):
            out.append("--- %s\n" % part)
            text = rec[part].replace("\r", "\u240d")
            lines = text.split("\n")
            if lines[-1] == "":
                lines.pop()
                out.extend("|%s\n" % l for l in lines)
            else:
                out.extend("|%s\n" % l for l in lines[:-1])
                out.append("|%s\n\\ no line end\n" % lines[-1])
    return "".join(out)


def load(text):
    records = []
    rec = part = None
    for line in text.split("\n")[:-1]:
        if line.startswith("=== "):
            name, words = line[4:].split(": hvcli ", 1)
            rec = {"name": name, "words": words, "stdout": "", "stderr": ""}
            records.append(rec)
        elif line.startswith("status "):
            rec["status"] = None if line[7:] == "None" else int(line[7:])
        elif line.startswith("--- "):
            part = line[4:]
        elif line == "\\ no line end":
            rec[part] = rec[part][:-1]
        else:
            rec[part] += line[1:].replace("\u240d", "\r") + "\n"
    return records


class Compat(unittest.TestCase):
    maxDiff = None

    def test_the_tour_prints_what_the_old_program_printed(self):
        self.tour(Tour())

    def test_the_same_with_the_flags_in_place_of_the_variables(self):
        self.tour(Tour(["--retries", "0", "--transfers", "1"]))

    def tour(self, tour):
        with open(GOLDEN, encoding="utf-8") as f:
            golden = {r["name"]: r for r in load(f.read())}
        try:
            got = tour.run()
        finally:
            tour.close()
        self.assertEqual([r["name"] for r in got], list(golden), "the tour and its record list other steps")
        for rec in got:
            with self.subTest(step=rec["name"]):
                want = golden[rec["name"]]
                want = CHANGED.get(rec["name"], lambda r: r)(want)
                self.assertEqual(dump([rec]), dump([want]))


def main():
    global HVCLI, HVEMU, SEED, RECORD
    args = sys.argv[1:]
    if "--record" in args:
        args.remove("--record")
        RECORD = True
    if len(args) != 3:
        sys.exit(__doc__)
    HVCLI, SEED = hvtarget.program(args[0]), hvtarget.program(args[2])
    HVEMU = os.path.abspath(args[1])
    if RECORD:
        tour = Tour()
        try:
            records = tour.run()
        finally:
            tour.close()
        os.makedirs(os.path.dirname(GOLDEN), exist_ok=True)
        with open(GOLDEN, "w", encoding="utf-8") as f:
            f.write(dump(records))
        print("wrote", GOLDEN)
        return
    unittest.main(argv=[sys.argv[0]], verbosity=2)


if __name__ == "__main__":
    main()
