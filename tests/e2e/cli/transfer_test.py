#!/usr/bin/env python3
"""The object and transfer commands of the hvcli binary against a private hvemu.

One hvemu serves every class; the program logs in once, through the real
browser flow (a stand-in browser follows the redirect to the callback on port
8080), and each class copies that session file into its own scratch home.
Every class works in its own top-level folder of the account. Outputs are
compared whole; the redraws of the progress line depend on timing, so a run of
them is reduced to its last one before comparing.

usage: transfer_test.py HVCLI HVEMU FOLLOW_BROWSER
HVCLI may be hvcli.exe, run under wine (see hvtarget.py).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import hvtarget

HVCLI = HVEMU = BROWSER = None
SERVICE = None

PROMPT = ("⚠️  '%s' already exists.\n"
          "   Overwrite? [y]es, [n]o, [a]ll, [s]kip-all(none), [q]uit [default: no]: ")
RULE = "-" * 60
COMPAT = {"HALVORA_RETRIES": "0"}


# ---------------------------------------------------------------- expected texts

def human(n):
    if n < 1024:
        return "%d B" % n
    div, unit, q = 1024, 0, n // 1024
    while q >= 1024:
        q //= 1024
        div *= 1024
        unit += 1
    return "%.1f %cB" % (n / div, "KMGTPE"[unit])


def progress(cur, total):
    frac = min(cur / total, 1.0)
    filled = int(50 * frac)
    bar = "=" * filled + (">" + " " * (49 - filled) if filled < 50 else "")
    return "\r⬇️  [%s] %.1f%% (%s / %s)   " % (bar, 100 * frac, human(cur), human(total))


PROGRESS_RUN = re.compile(r"(?:\r⬇️  \[[=> ]{50}\] [0-9.]+% \([^)]*\)   )+")


def squash_progress(text):
    """Keeps the last of each run of progress redraws."""
    return PROGRESS_RUN.sub(lambda m: "\r⬇️  [" + m.group(0).rsplit("\r⬇️  [", 1)[1], text)


def uploaded(name, size):
    """What a single upload prints."""
    bar = progress(size, size) if size > 0 else ""
    return "🚀 Starting upload: %s (%s)\n%s\n✅ Upload complete!\n" % (name, human(size), bar)


def downloaded(name, target, size):
    """What a single fresh download inside a walk prints."""
    bar = progress(size, size) if size > 0 else ""
    return "⬇️  Downloading file: %s -> %s\n%s\n" % (name, target, bar)


def aligned(rows, padding=3):
    """The column aligner: widths in code points, the last cell never padded."""
    widths = {}
    for row in rows:
        for i, cell in enumerate(row[:-1]):
            widths[i] = max(widths.get(i, 0), len(cell))
    out = []
    for row in rows:
        cells = [cell.ljust(widths[i] + padding) for i, cell in enumerate(row[:-1])]
        out.append("".join(cells) + row[-1] + "\n")
    return "".join(out)


# ---------------------------------------------------------------- the service

class Service:
    """One hvemu on a fresh root, and the session file of one real login."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="hv-e2e-xfer-")
        self.root = os.path.join(self.tmp, "account")
        os.makedirs(self.root)
        self.out = open(os.path.join(self.tmp, "emu.out"), "w+")
        self.proc = subprocess.Popen([HVEMU, "--root", self.root, "--port", "0"],
                                     stdout=self.out, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        origin = ""
        while time.time() < deadline and not origin:
            time.sleep(0.05)
            with open(self.out.name) as f:
                text = f.read()
            if "\n" in text:
                origin = text.split("\n", 1)[0].strip()
            if self.proc.poll() is not None:
                raise RuntimeError("hvemu ended at start")
        if not origin.startswith("http://"):
            raise RuntimeError("hvemu printed no origin")
        self.origin = origin
        self.session = None

    def login(self):
        box = Sandbox("login", session=False)
        # The callback port may be held for a moment by a program outside this test run.
        deadline = time.time() + 90
        while True:
            r = box.run("login")
            if r.status == 0 or "8080" not in r.err or time.time() > deadline:
                break
            time.sleep(1)
        if r.status != 0 or not os.path.exists(box.session_path()):
            raise RuntimeError("login failed: %r %r" % (r.out, r.err))
        self.session = open(box.session_path(), "rb").read()
        box.close()

    def admin(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else (b"" if method == "POST" else None)
        req = urllib.request.Request(self.origin + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=30) as reply:
            text = reply.read()
        return json.loads(text) if text.strip() else None

    def journal(self):
        return self.admin("GET", "/_emu/journal")

    def clear_journal(self):
        self.admin("DELETE", "/_emu/journal")

    def inject(self, **entry):
        """An entry whose name no disk could hold."""
        return self.admin("POST", "/_emu/inject", entry)

    def fault(self, **fault):
        self.admin("POST", "/_emu/faults", fault)

    def id_of(self, path):
        return self.admin("GET", "/_emu/id?path=" + urllib.parse.quote(path))["id"]

    def path(self, remote):
        """The backing file of a remote path."""
        return os.path.join(self.root, *remote.strip("/").split("/"))

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.raw = proc.stdout
        self.out = squash_progress(hvtarget.local_paths(proc.stdout.decode("utf-8", "replace")))
        self.err = hvtarget.local_paths(proc.stderr.decode("utf-8", "replace"))


class Sandbox:
    """A scratch home, log folder, temp folder and working folder for hvcli."""

    def __init__(self, name, session=True):
        self.root = tempfile.mkdtemp(prefix="hv-e2e-%s-" % name)
        self.home = os.path.join(self.root, "home")
        self.cwd = os.path.join(self.root, "work")
        self.tmpdir = os.path.join(self.root, "tmp")
        for d in (self.home, self.cwd, self.tmpdir):
            os.makedirs(d)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("HALVORA_")}
        # Outputs are compared whole against the program's texts as they were
        # before retries: under these settings they must not change.
        self.env.update(COMPAT)
        self.env.update(HOME=self.home, LOCALAPPDATA=os.path.join(self.root, "lad"),
                        XDG_STATE_HOME=os.path.join(self.root, "state"), TMPDIR=self.tmpdir,
                        HALVORA_ID_SERVER_URL=SERVICE.origin, BROWSER=BROWSER, TZ="UTC",
                        # One file at a time: the outputs compared here are the sequential ones.
                        HALVORA_TRANSFERS="1")
        if session and SERVICE.session:
            with open(self.session_path(), "wb") as f:
                f.write(SERVICE.session)
            os.chmod(self.session_path(), 0o600)

    def session_path(self):
        return os.path.join(self.home, ".halvora_session.bin")

    def run(self, *args, stdin="", env=None):
        e = dict(self.env)
        e.update(env or {})
        proc = subprocess.run([HVCLI, *args], cwd=self.cwd, env=e, input=stdin.encode(),
                              capture_output=True, timeout=120)
        return Result(proc)

    def local(self, *parts):
        return os.path.join(self.cwd, *parts)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def files_below(top):
    """Relative paths of every file and folder below top, sorted."""
    out = []
    for base, dirs, files in os.walk(top):
        for n in dirs + files:
            out.append(os.path.relpath(os.path.join(base, n), top))
    return sorted(out)


class Case(unittest.TestCase):
    """A class works in the account folder /Home<Class> and its own sandbox."""
    maxDiff = None
    top = None

    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox(cls.__name__.lower())
        cls.top = "/" + cls.__name__
        os.makedirs(SERVICE.path(cls.top), exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def remote(self, rel=""):
        return self.top + ("/" + rel if rel else "")

    def put_remote(self, rel, data, mtime=None):
        p = SERVICE.path(self.remote(rel))
        write(p, data)
        if mtime is not None:
            os.utime(p, (mtime, mtime))
        return p

    def assertOutput(self, r, status, out, err=""):
        """Whole standard output and status; standard error exactly or by a pattern."""
        self.assertEqual(r.out, out)
        if isinstance(err, re.Pattern):
            self.assertRegex(r.err, err)
        else:
            self.assertEqual(r.err, err)
        self.assertEqual(r.status, status, r.out + r.err)

    def requests(self, method=None):
        return [e for e in SERVICE.journal() if method is None or e["method"] == method]


CAUSE = re.compile(r"\A   Cause: [^\n]+\n\Z")


# ---------------------------------------------------------------- put

class Put(Case):
    def local_tree(self, name, files):
        top = self.box.local(name)
        shutil.rmtree(top, ignore_errors=True)
        for rel, data in files.items():
            write(os.path.join(top, rel), data)
        return top

    @hvtarget.not_under_wine("wine leaves a link to nothing out of a folder's listing, so no file fails to read")
    def test_unreadable_file_warns_and_the_rest_is_uploaded(self):
        top = self.local_tree("tree", {"a.txt": "alpha", "sub/c.txt": "charlie!"})
        # A link to nothing cannot be read, not even by root.
        os.symlink(os.path.join(self.box.root, "nowhere"), os.path.join(top, "bad.txt"))
        r = self.box.run("put", "tree", self.top)
        lines = r.out.split("\n")
        self.assertRegex(lines[5], r"^⚠️  Failed processing 'bad\.txt': could not read local path "
                                   r"'tree/bad\.txt': \S.*$")
        lines[5] = "<warning>"
        self.assertEqual("\n".join(lines),
                         "🚀 Starting upload of 'tree'...\n"
                         "📂 Creating remote folder: tree...\n"
                         + uploaded("a.txt", 5) +
                         "<warning>\n"
                         "📂 Creating remote folder: sub...\n"
                         + uploaded("c.txt", 8) +
                         "⚠️  Finished with 1 failed item(s).\n")
        self.assertEqual(r.status, 1)
        self.assertEqual(files_below(SERVICE.path(self.remote("tree"))), ["a.txt", "sub", "sub/c.txt"])
        self.assertEqual(read(SERVICE.path(self.remote("tree/sub/c.txt"))), b"charlie!")

    def test_answers_at_the_overwrite_question(self):
        local = {"a.txt": "new a", "b.txt": "new b", "c.txt": "new c"}
        up = {n: uploaded(n, 5) for n in local}
        head = "🚀 Starting upload of 'src'...\n📂 Creating remote folder: src...\n"
        cases = [
            # answers, expected output after the head, status, names that get the new bytes
            ("y\nn\nq\n", PROMPT % "a.txt" + up["a.txt"] + PROMPT % "b.txt" + "Skipping 'b.txt'\n"
             + PROMPT % "c.txt" + "❌ Operation cancelled by user.\n", 0, {"a.txt"}),
            ("YES\n a \n", PROMPT % "a.txt" + up["a.txt"] + PROMPT % "b.txt"
             + "   Context: Overwriting ALL future conflicts.\n" + up["b.txt"] + up["c.txt"] + "✅ Done!\n",
             0, {"a.txt", "b.txt", "c.txt"}),
            ("s\n", PROMPT % "a.txt" + "   Context: Skipping ALL future conflicts.\n"
             "Skipping 'a.txt'\nSkipping 'b.txt'\nSkipping 'c.txt'\n✅ Done!\n", 0, set()),
            # An empty line, two words and the end of input all skip.
            ("\ny n\n", PROMPT % "a.txt" + "Skipping 'a.txt'\n" + PROMPT % "b.txt" + "Skipping 'b.txt'\n"
             + PROMPT % "c.txt" + "Skipping 'c.txt'\n✅ Done!\n", 0, set()),
            ("quit\n", PROMPT % "a.txt" + "❌ Operation cancelled by user.\n", 0, set()),
        ]
        self.local_tree("src", local)
        for answers, out, status, replaced in cases:
            with self.subTest(answers=answers):
                for n in local:
                    self.put_remote("src/" + n, "old " + n[0])
                SERVICE.clear_journal()
                r = self.box.run("put", "src", self.top, stdin=answers)
                self.assertOutput(r, status, head + out)
                for n in local:
                    want = ("new " if n in replaced else "old ") + n[0]
                    self.assertEqual(read(SERVICE.path(self.remote("src/" + n))).decode(), want, n)
                starts = [e for e in self.requests("POST") if e["path"].endswith("/upload/resumable")]
                self.assertEqual(len(starts), len(replaced))

    def test_force_overwrites_without_asking_and_new_files_need_no_answer(self):
        self.local_tree("forced", {"a.txt": "new a", "b.txt": "new b"})
        self.put_remote("forced/a.txt", "old a")
        # A remote folder of another case is no clash for a file.
        os.makedirs(SERVICE.path(self.remote("forced/B.TXT")), exist_ok=True)
        r = self.box.run("put", "forced", self.top, "--force")
        self.assertOutput(r, 0, "🚀 Starting upload of 'forced'...\n📂 Creating remote folder: forced...\n"
                          + uploaded("a.txt", 5) + uploaded("b.txt", 5) + "✅ Done!\n")
        self.assertEqual(read(SERVICE.path(self.remote("forced/a.txt"))), b"new a")
        self.assertEqual(read(SERVICE.path(self.remote("forced/b.txt"))), b"new b")
        r = self.box.run("put", "forced", self.top, stdin="")
        self.assertIn(PROMPT % "a.txt", r.out, "an earlier 'all' or --force must not carry over")

    def test_single_file_and_missing_destination(self):
        write(self.box.local("one.bin"), bytes(range(256)) * 40)
        r = self.box.run("put", "one.bin", self.top)
        self.assertOutput(r, 0, "🚀 Starting upload of 'one.bin'...\n" + uploaded("one.bin", 10240) + "✅ Done!\n")
        self.assertEqual(read(SERVICE.path(self.remote("one.bin"))), bytes(range(256)) * 40)
        self.assertFalse(os.path.exists(self.box.local(".one.bin.hvupload")))

        SERVICE.clear_journal()
        r = self.box.run("put", "no-such-local", self.remote("no/such/folder"))
        self.assertOutput(r, 1, "❌ Could not find destination folder.\n", CAUSE)
        self.assertEqual(self.requests("POST"), [])


# ---------------------------------------------------------------- get

class Get(Case):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.big = os.urandom(3 * 1024 * 1024 + 17)
        cls.small = os.urandom(100 * 1024)

    def test_tree_into_a_missing_local_folder(self):
        self.put_remote("tree/a.txt", "alpha", mtime=1_600_000_000)
        self.put_remote("tree/empty.txt", "")
        self.put_remote("tree/sub/b.bin", self.small)
        r = self.box.run("get", self.remote("tree"), "out/new/deep")
        dest = "out/new/deep/tree"
        self.assertOutput(r, 0,
                          "🔍 Finding '%s'...\n" % self.remote("tree") +
                          "🚀 Starting download to 'out/new/deep'...\n"
                          "📁 Creating folder: %s\n" % dest +
                          downloaded("a.txt", dest + "/a.txt", 5) +
                          downloaded("empty.txt", dest + "/empty.txt", 0) +
                          "📁 Creating folder: %s/sub\n" % dest +
                          downloaded("b.bin", dest + "/sub/b.bin", len(self.small)) +
                          "✅ Download complete!\n")
        local = self.box.local("out/new/deep/tree")
        self.assertEqual(files_below(local), ["a.txt", "empty.txt", "sub", "sub/b.bin"])
        self.assertEqual(read(os.path.join(local, "sub/b.bin")), self.small)
        self.assertEqual(int(os.stat(os.path.join(local, "a.txt")).st_mtime), 1_600_000_000)

    def test_cut_download_continues_on_the_next_run(self):
        self.put_remote("big.bin", self.big)
        SERVICE.fault(method="GET", path="/api/v4.3/download/*", cutResponseAfter=1_000_000)
        r = self.box.run("get", self.remote("big.bin"), "cut")
        head = "🔍 Finding '%s'...\n🚀 Starting download to 'cut'...\n" % self.remote("big.bin") + \
               "⬇️  Downloading file: big.bin -> cut/big.bin\n"
        self.assertEqual(r.status, 1, r.out)
        self.assertRegex(r.out, "^" + re.escape(head) + r"(\r⬇️  [^\n]*)?\n❌ Download failed\.\n$")
        self.assertRegex(r.err, CAUSE)
        partial = self.box.local("cut", ".big.bin.hvdownload")
        self.assertFalse(os.path.exists(self.box.local("cut", "big.bin")), "the target appears only when complete")
        have = os.path.getsize(partial)
        self.assertTrue(0 < have <= 1_000_000, have)

        SERVICE.clear_journal()
        r = self.box.run("get", self.remote("big.bin"), "cut")
        self.assertOutput(r, 0, head + "   Resuming from %s...\n" % human(have)
                          + progress(len(self.big), len(self.big)) + "\n✅ Download complete!\n")
        self.assertEqual(read(self.box.local("cut", "big.bin")), self.big)
        self.assertEqual(os.listdir(self.box.local("cut")), ["big.bin"])
        gets = [e for e in self.requests("GET") if "/download/" in e["path"]]
        self.assertEqual(len(gets), 1)
        # The last 64 KiB already held come again, to be compared before anything is appended.
        self.assertEqual({k.lower(): v for k, v in gets[0]["headers"].items()}.get("range"),
                         "bytes=%d-" % max(0, have - 65536))

    def test_partial_of_a_changed_remote_file_is_not_continued(self):
        self.put_remote("changed.bin", self.big)
        SERVICE.fault(method="GET", path="/api/v4.3/download/*", cutResponseAfter=500_000)
        self.assertEqual(self.box.run("get", self.remote("changed.bin"), "chg").status, 1)
        newer = os.urandom(len(self.big))
        self.put_remote("changed.bin", newer, mtime=1_700_000_000)
        SERVICE.clear_journal()
        r = self.box.run("get", self.remote("changed.bin"), "chg")
        self.assertEqual(r.status, 0, r.out + r.err)
        self.assertEqual(read(self.box.local("chg", "changed.bin")), newer)
        self.assertEqual(os.listdir(self.box.local("chg")), ["changed.bin"])

    def test_hostile_remote_names_write_nothing_outside_the_destination(self):
        self.put_remote("hostile/ok.txt", "fine")
        parent = self.remote("hostile")
        up = SERVICE.inject(parent=parent, name="..", isFolder=True)
        SERVICE.inject(parentId=up["id"], name="evil.txt", content="escaped")
        SERVICE.inject(parent=parent, name="a\\b", content="escaped")
        xy = SERVICE.inject(parent=parent, name="x/y", isFolder=True)
        SERVICE.inject(parentId=xy["id"], name="evil.txt", content="escaped")
        before = files_below(self.box.root)
        r = self.box.run("get", parent, "hx")
        lines = r.out.split("\n")
        for i, name in ((3, ".."), (4, "a\\b"), (7, "x/y")):
            self.assertRegex(lines[i], "^⚠️  Could not download '%s': \\S" % re.escape(hvtarget.local_paths(name)))
            lines[i] = "<refused %s>" % name
        self.assertEqual("\n".join(lines),
                         "🔍 Finding '%s'...\n🚀 Starting download to 'hx'...\n" % parent +
                         "📁 Creating folder: hx/hostile\n<refused ..>\n<refused a\\b>\n"
                         + downloaded("ok.txt", "hx/hostile/ok.txt", 4) +
                         "<refused x/y>\n⚠️  Finished with 3 failed item(s).\n")
        self.assertEqual(r.status, 1)
        after = [p for p in files_below(self.box.root) if p not in before]
        self.assertEqual([p for p in after if not p.startswith("lad")],
                         ["work/hx", "work/hx/hostile", "work/hx/hostile/ok.txt"])

    def test_agreed_overwrite_gives_exactly_the_remote_bytes(self):
        self.put_remote("r.bin", self.small)
        n = len(self.small)
        cases = [("longer", b"L" * (n + 50_000), "y\n", True),
                 ("shorter", b"S" * (n // 3), "y\n", True),
                 ("declined", b"S" * (n // 3), "n\n", False)]
        for label, old, answer, replaced in cases:
            with self.subTest(label):
                write(self.box.local(label, "r.bin"), old)
                SERVICE.clear_journal()
                r = self.box.run("get", self.remote("r.bin"), label, stdin=answer)
                body = (downloaded("r.bin", label + "/r.bin", n) if replaced else "Skipping 'r.bin'\n")
                self.assertOutput(r, 0, "🔍 Finding '%s'...\n🚀 Starting download to '%s'...\n"
                                  % (self.remote("r.bin"), label) + PROMPT % "r.bin" + body
                                  + "✅ Download complete!\n")
                self.assertEqual(read(self.box.local(label, "r.bin")), self.small if replaced else old)
                self.assertEqual(os.listdir(self.box.local(label)), ["r.bin"])
                for e in self.requests("GET"):
                    self.assertNotIn("range", {k.lower() for k in e["headers"]}, e["path"])


# ---------------------------------------------------------------- cp, mv, rm, mkdir, touch

class Objects(Case):
    def test_cp_of_a_folder_onto_a_file_is_refused_before_copying(self):
        self.put_remote("c1/dir/x.txt", "x")
        self.put_remote("c1/file.txt", "f")
        SERVICE.clear_journal()
        r = self.box.run("cp", self.remote("c1/dir"), self.remote("c1/file.txt"))
        self.assertOutput(r, 1, "❌ Cannot copy a folder onto an existing file.\n", CAUSE)
        self.assertEqual(self.requests("POST"), [])
        self.assertEqual(files_below(SERVICE.path(self.remote("c1"))), ["dir", "dir/x.txt", "file.txt"])

    def test_cp_onto_a_name_held_in_another_case(self):
        src, dst = self.remote("c2/src/REPORT.PDF"), self.remote("c2/dst")
        for answer, replaced in (("n\n", False), ("y\n", True)):
            with self.subTest(answer=answer):
                self.put_remote("c2/src/REPORT.PDF", "new")
                self.put_remote("c2/dst/report.pdf", "old")
                dst_id, src_id = SERVICE.id_of(dst), SERVICE.id_of(src)
                SERVICE.clear_journal()
                r = self.box.run("cp", src, dst, stdin=answer)
                tail = ("📄 Copying file: ./REPORT.PDF -> %s/REPORT.PDF (Mode: 1)\n" % dst_id if replaced
                        else "Skipping copy of 'REPORT.PDF'\n")
                self.assertOutput(r, 0, "🚀 Starting copy of '%s' to '%s'...\n" % (src, dst)
                                  + PROMPT % "REPORT.PDF" + tail + "✅ Copy complete!\n")
                copies = [e for e in self.requests("POST") if e["path"].endswith("/copy")]
                if replaced:
                    self.assertEqual(len(copies), 1)
                    self.assertEqual(copies[0]["path"], "/api/v4.3/files/%s/copy" % src_id)
                    body = json.loads(copies[0]["body"])
                    self.assertEqual((body.get("name"), body.get("mode")), ("REPORT.PDF", 1))
                    self.assertEqual(read(SERVICE.path(dst + "/REPORT.PDF")), b"new")
                else:
                    self.assertEqual(copies, [])

    def test_cp_onto_an_existing_file_path_takes_its_folder_and_name(self):
        # The destination path resolves without regard to case, to report.pdf.
        self.put_remote("c4/x.pdf", "new")
        self.put_remote("c4/dst/report.pdf", "old")
        src, dst = self.remote("c4/x.pdf"), self.remote("c4/dst/REPORT.PDF")
        r = self.box.run("cp", src, dst, stdin="y\n")
        self.assertOutput(r, 0, "🚀 Starting copy of '%s' to '%s'...\n" % (src, dst) + PROMPT % "report.pdf"
                          + "📄 Copying file: ./x.pdf -> %s/report.pdf (Mode: 1)\n" % SERVICE.id_of(self.remote("c4/dst"))
                          + "✅ Copy complete!\n")
        self.assertEqual(os.listdir(SERVICE.path(self.remote("c4/dst"))), ["report.pdf"])
        self.assertEqual(read(SERVICE.path(self.remote("c4/dst/report.pdf"))), b"new")

    def test_cp_of_a_folder_copies_its_tree(self):
        self.put_remote("c3/tree/a.txt", "a")
        self.put_remote("c3/tree/sub/b.txt", "bb")
        r = self.box.run("cp", self.remote("c3/tree"), self.remote("c3/copy"))
        copy_id, sub_id = SERVICE.id_of(self.remote("c3/copy")), SERVICE.id_of(self.remote("c3/copy/sub"))
        self.assertOutput(r, 0, "🚀 Starting copy of '%s' to '%s'...\n" % (self.remote("c3/tree"), self.remote("c3/copy"))
                          + "📂 Copying folder: tree -> copy...\n"
                          "📄 Copying file: ./a.txt -> %s/a.txt (Mode: 0)\n" % copy_id +
                          "📂 Copying folder: sub -> sub...\n"
                          "📄 Copying file: ./b.txt -> %s/b.txt (Mode: 0)\n" % sub_id +
                          "✅ Copy complete!\n")
        self.assertEqual(files_below(SERVICE.path(self.remote("c3/copy"))), ["a.txt", "sub", "sub/b.txt"])

    def test_cp_walk_with_a_failing_item_ends_with_status_1(self):
        self.put_remote("c5/tree/a.txt", "a")
        self.put_remote("c5/tree/z.txt", "z")
        SERVICE.inject(parent=self.remote("c5/tree"), name="m.txt", content="no copy")  # the service refuses to copy it
        src, dst = self.remote("c5/tree"), self.remote("c5/copy")
        r = self.box.run("cp", src, dst)
        copy_id = SERVICE.id_of(dst)
        # The cause ends with the service's reply text, without its own line end.
        out, found = re.subn(r"⚠️  Failed processing 'm\.txt': \S[^\n]*\n", "<failed m.txt>\n", r.out)
        self.assertEqual(found, 1, r.out)
        self.assertEqual(out, "🚀 Starting copy of '%s' to '%s'...\n" % (src, dst)
                         + "📂 Copying folder: tree -> copy...\n"
                         "📄 Copying file: ./a.txt -> %s/a.txt (Mode: 0)\n" % copy_id +
                         "📄 Copying file: ./m.txt -> %s/m.txt (Mode: 0)\n<failed m.txt>\n" % copy_id +
                         "📄 Copying file: ./z.txt -> %s/z.txt (Mode: 0)\n" % copy_id +
                         "⚠️  Finished with 1 failed item(s).\n")
        self.assertEqual(r.status, 1)
        self.assertEqual(files_below(SERVICE.path(dst)), ["a.txt", "z.txt"])

    def test_mv_onto_a_folder_a_file_and_a_new_name(self):
        self.put_remote("m/one.txt", "1")
        self.put_remote("m/two.txt", "2")
        self.put_remote("m/three.txt", "3")
        os.makedirs(SERVICE.path(self.remote("m/folder")), exist_ok=True)
        m = self.remote("m")
        cases = [
            (["%s/one.txt" % m, "%s/folder" % m, "-f"], "", 0,
             "✅ Moved 'one.txt' -> '%s/folder'\n" % m, ""),
            (["%s/two.txt" % m, "%s/three.txt" % m], "y\n", 1,
             "Are you sure you want to move/rename '%s/two.txt' to '%s/three.txt'? [y/N]: " % (m, m)
             + "❌ Destination already exists and is a file.\n", CAUSE),
            (["%s/two.txt" % m, "%s/folder/renamed.txt" % m], "yes\n", 0,
             "Are you sure you want to move/rename '%s/two.txt' to '%s/folder/renamed.txt'? [y/N]: " % (m, m)
             + "✅ Moved 'two.txt' -> '%s/folder/renamed.txt'\n" % m, ""),
            (["%s/three.txt" % m, "%s/gone.txt" % m], "\n", 0,
             "Are you sure you want to move/rename '%s/three.txt' to '%s/gone.txt'? [y/N]: " % (m, m)
             + "Operation cancelled.\n", ""),
        ]
        for args, answer, status, out, err in cases:
            with self.subTest(args=args):
                self.assertOutput(self.box.run("mv", *args, stdin=answer), status, out, err)
        self.assertEqual(files_below(SERVICE.path(m)),
                         ["folder", "folder/one.txt", "folder/renamed.txt", "three.txt"])
        self.assertEqual(read(SERVICE.path(m + "/folder/renamed.txt")), b"2")

    def test_rm_cancelled_contacts_nothing(self):
        bare = Sandbox("nosession", session=False)
        self.addCleanup(bare.close)
        self.put_remote("keep.txt", "k")
        for answer in ("\n", "n\n", "yes please\n", ""):
            with self.subTest(answer=answer):
                SERVICE.clear_journal()
                r = bare.run("rm", self.remote("keep.txt"), stdin=answer)
                self.assertOutput(r, 0, "Are you sure you want to delete '%s'? [y/N]: Operation cancelled.\n"
                                  % self.remote("keep.txt"))
                self.assertEqual(SERVICE.journal(), [])
                self.assertFalse(os.path.exists(bare.session_path()))
        self.assertTrue(os.path.exists(SERVICE.path(self.remote("keep.txt"))))

    def test_rm_deletes_a_folder_and_reports_a_missing_one(self):
        self.put_remote("doomed/inner.txt", "i")
        doomed = SERVICE.id_of(self.remote("doomed"))
        r = self.box.run("rm", self.remote("doomed"), stdin="y\n")
        self.assertOutput(r, 0, "Are you sure you want to delete '%s'? [y/N]: " % self.remote("doomed")
                          + "Deleting object with ID %s...\n🗑️  Object deleted.\n" % doomed)
        self.assertFalse(os.path.exists(SERVICE.path(self.remote("doomed"))))
        r = self.box.run("rm", "-f", self.remote("doomed"))
        self.assertOutput(r, 1, "❌ Could not find object.\n", CAUSE)

    def test_mkdir_creates_the_missing_folders_only(self):
        os.makedirs(SERVICE.path(self.remote("k/a")), exist_ok=True)
        r = self.box.run("mkdir", self.remote("k/a/b/c"))
        self.assertOutput(r, 0, "   ✨ Creating folder: b...\n   ✨ Creating folder: c...\n✅ Done!\n")
        self.assertEqual(files_below(SERVICE.path(self.remote("k"))), ["a", "a/b", "a/b/c"])
        r = self.box.run("mkdir", self.remote("k//a/b/c/"))
        self.assertOutput(r, 0, "✅ Done!\n")

    def test_touch(self):
        os.makedirs(SERVICE.path(self.remote("t/name")), exist_ok=True)
        self.put_remote("t/full.txt", "content")
        t = self.remote("t")
        resolving = "🔍 Resolving parent directory '%s'...\n" % t
        cases = [
            # A folder holds the name: no question, the service refuses the file.
            ("name", "", 1, resolving + "📄 Creating empty file: name...\n❌ Could not create empty file.\n", CAUSE),
            ("full.txt", "n\n", 0, resolving + PROMPT % "full.txt" + "Skipping touch for 'full.txt'\n"
             "✅ File created successfully!\n", ""),
            ("new.txt", "", 0, resolving + "📄 Creating empty file: new.txt...\n✅ File created successfully!\n", ""),
            ("full.txt", "y\n", 0, resolving + PROMPT % "full.txt" + "📄 Creating empty file: full.txt...\n"
             "✅ File created successfully!\n", ""),
        ]
        for name, answer, status, out, err in cases:
            with self.subTest(name=name, answer=answer):
                self.assertOutput(self.box.run("touch", t + "/" + name, stdin=answer), status, out, err)
        # Quotes and line breaks in a name cannot forge parts of the request.
        for name in ('say "hi".txt', "two\r\nlines.txt"):
            with self.subTest(name=name):
                r = self.box.run("touch", t + "/" + name)
                self.assertOutput(r, 0, resolving + "📄 Creating empty file: %s...\n" % name
                                  + "✅ File created successfully!\n")
                self.assertEqual(read(SERVICE.path(t + "/" + name)), b"")
        self.assertEqual(sorted(os.listdir(SERVICE.path(t))),
                         sorted(["full.txt", "name", "new.txt", 'say "hi".txt', "two\r\nlines.txt"]))
        self.assertTrue(os.path.isdir(SERVICE.path(t + "/name")))
        self.assertEqual(read(SERVICE.path(t + "/new.txt")), b"")
        self.assertEqual(read(SERVICE.path(t + "/full.txt")), b"")


# ---------------------------------------------------------------- diff, cat, open

class Compare(Case):
    LABELS = {"OK": "✅ OK", "SIZE": "⚠️ SIZE", "TIME": "⏰ TIME", "LOCAL": "👈 MISSING (Local)",
              "REMOTE": "👉 MISSING (Remote)", "TYPE": "❌ TYPE"}

    def table(self, rows):
        return aligned([("STATUS", "FILE", "LOCAL", "REMOTE")] +
                       [(self.LABELS[s], n, lo, re_) for s, n, lo, re_ in rows])

    def test_diff_rows_of_every_kind(self):
        t = 1_650_000_000  # 05:20:00 UTC
        loc = self.box.local("cmp")
        for rel, data in (("a_same.txt", "0123456789"), ("b_size.txt", "0123456789"),
                          ("c_time.txt", "0123456789"), ("f_local.txt", "abc"), (".hidden", "h")):
            write(os.path.join(loc, rel), data)
            os.utime(os.path.join(loc, rel), (t, t))
        os.makedirs(os.path.join(loc, "d_dir"))
        os.makedirs(os.path.join(loc, "e_type"))
        self.put_remote("cmp/A_SAME.txt", "0123456789", mtime=t + 1.9)
        self.put_remote("cmp/b_size.txt", "01234567890123456789", mtime=t)
        self.put_remote("cmp/c_time.txt", "0123456789", mtime=t + 2)
        self.put_remote("cmp/D_DIR/inside.txt", "ignored")
        self.put_remote("cmp/E_Type", "file")
        self.put_remote("cmp/g_remote.txt", "12345")
        self.put_remote("cmp/.rc", "1")
        r = self.box.run("diff", "cmp", self.remote("cmp"))
        rows = [("OK", "a_same.txt", "10 B", "10 B"), ("SIZE", "b_size.txt", "10 B", "20 B"),
                ("TIME", "c_time.txt", "05:20:00", "05:20:02"), ("OK", "d_dir/", "DIR", "DIR"),
                ("TYPE", "e_type", "", ""), ("REMOTE", "f_local.txt", "3 B", "-"),
                ("LOCAL", ".rc", "-", "1 B"), ("LOCAL", "g_remote.txt", "-", "5 B")]
        self.assertOutput(r, 0, "🔍 Resolving remote path '%s'...\n" % self.remote("cmp")
                          + "⚖️  Comparing 'cmp' <-> '%s'...\n" % self.remote("cmp")
                          + "   ⏳ Fetching remote file list... Done.\n\n"
                          + self.table(rows) + RULE + "\n📊 Summary: 2 identical, 6 differences found.\n")

    def test_diff_identical_and_failures(self):
        write(self.box.local("same", "x.txt"), "x")
        self.put_remote("same/x.txt", "x", mtime=os.stat(self.box.local("same", "x.txt")).st_mtime)
        r = self.box.run("diff", "same", self.remote("same"))
        self.assertOutput(r, 0, "🔍 Resolving remote path '%s'...\n" % self.remote("same")
                          + "⚖️  Comparing 'same' <-> '%s'...\n" % self.remote("same")
                          + "   ⏳ Fetching remote file list... Done.\n\n"
                          + self.table([("OK", "x.txt", "1 B", "1 B")]) + RULE + "\n🎉 Directories are identical!\n")
        r = self.box.run("diff", "same", self.remote("missing"))
        self.assertOutput(r, 1, "🔍 Resolving remote path '%s'...\n" % self.remote("missing")
                          + "❌ Could not resolve remote path.\n", CAUSE)
        r = self.box.run("diff", "no-such-local", self.remote("same"))
        self.assertEqual(r.status, 1)
        self.assertTrue(r.out.endswith("   ⏳ Fetching remote file list... Done.\n❌ Could not compare folders.\n"), r.out)

    def test_cat_writes_the_bytes_unchanged(self):
        data = bytes(range(256)) * 64 + b"\r\n\x00\n\x1a"
        self.put_remote("bin.dat", data)
        r = self.box.run("cat", self.remote("bin.dat"))
        self.assertEqual((r.status, r.raw, r.err), (0, data, ""))
        r = self.box.run("cat", self.remote("nothing.dat"))
        self.assertEqual((r.status, r.raw), (1, b""))
        self.assertRegex(r.err, r"\A❌ Could not find file\.\n   Cause: [^\n]+\n\Z")

    def test_cat_with_no_session_logs_in_on_standard_error(self):
        data = b"content only\n"
        self.put_remote("login.txt", data)
        bare = Sandbox("catlogin", session=False)
        self.addCleanup(bare.close)
        deadline = time.time() + 90
        while True:  # the callback port may be held for a moment by another program
            r = bare.run("cat", self.remote("login.txt"))
            if r.status == 0 or "8080" not in r.err or time.time() > deadline:
                break
            time.sleep(1)
        self.assertEqual((r.status, r.raw), (0, data), r.err)
        self.assertIn("✅ Login successful!", r.err)

    def test_open_of_a_folder_is_refused_before_any_temp_folder(self):
        os.makedirs(SERVICE.path(self.remote("o/folder")), exist_ok=True)
        tmp = os.path.join(self.box.root, "tmp-open-folder")
        os.makedirs(tmp)
        r = self.box.run("open", self.remote("o/folder"), env={"TMPDIR": tmp})
        self.assertOutput(r, 1, "🔍 Finding file '%s'...\n❌ Cannot open a folder.\n" % self.remote("o/folder"), CAUSE)
        self.assertEqual(os.listdir(tmp), [])

    def test_open_downloads_to_a_temp_folder_and_starts_the_opener(self):
        data = os.urandom(2000)
        self.put_remote("o/doc.pdf", data)
        bindir = os.path.join(self.box.root, "bin")
        seen = os.path.join(self.box.root, "opened")
        write(os.path.join(bindir, "xdg-open"), '#!/bin/sh\nprintf "%%s" "$1" > "%s.tmp" && mv "%s.tmp" "%s"\n'
              % (seen, seen, seen))
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        r = self.box.run("open", self.remote("o/doc.pdf"), env={"PATH": bindir + ":" + os.environ["PATH"]})
        self.assertOutput(r, 0, "🔍 Finding file '%s'...\n" % self.remote("o/doc.pdf")
                          + "🚀 Downloading 'doc.pdf' to temp location...\n"
                          + progress(2000, 2000) + "\n"
                          "📂 Opening with default application (Read-Only)...\n"
                          "⚠️  Note: Changes will NOT be saved back to Halvora. Use TUI Edit (F4) for cloud-saving.\n"
                          "✅ File opened! (Temp file will remain until system cleanup or app exit)\n")
        for _ in range(100):
            if os.path.exists(seen):
                break
            time.sleep(0.05)
        path = read(seen).decode()
        if hvtarget.WINE:  # wine's shell hands xdg-open a file URL
            path = urllib.parse.unquote(path.removeprefix("file://"))
        self.assertRegex(path, "^" + re.escape(self.box.tmpdir) + r"/hvcli-open-[^/]+/doc\.pdf$")
        self.assertEqual(read(path), data)


# ---------------------------------------------------------------- whole folders

class LargeFolder(Case):
    def test_1500_entries_listed_downloaded_and_compared_whole(self):
        names = ["f%04d.txt" % i for i in range(1500)]
        for n in names:
            self.put_remote("big/" + n, n)
        r = self.box.run("ls", self.remote("big"))
        self.assertEqual((r.status, r.err), (0, ""))
        lines = r.out.splitlines()
        self.assertEqual(len(lines), 1501)
        self.assertEqual([line.split()[0] for line in lines[1:]], names)

        SERVICE.clear_journal()
        r = self.box.run("get", self.remote("big"), "dl")
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertTrue(r.out.endswith("✅ Download complete!\n"))
        self.assertEqual(sorted(os.listdir(self.box.local("dl", "big"))), names)
        # One request per file besides the listing pages and a few to find the folder.
        sent = SERVICE.journal()
        pages = [e for e in sent if e["path"].endswith("/contents")]
        self.assertEqual(len([e for e in sent if "/download/" in e["path"]]), 1500)
        self.assertLessEqual(len(pages), 3)
        self.assertLessEqual(len(sent), 1500 + len(pages) + 5, self.summary(sent))

        r = self.box.run("diff", "dl/big", self.remote("big"))
        self.assertEqual((r.status, r.err), (0, ""))
        self.assertEqual(r.out.count("✅ OK"), 1500)
        self.assertTrue(r.out.endswith(RULE + "\n🎉 Directories are identical!\n"), r.out[-300:])

    @staticmethod
    def summary(sent):
        kinds = {}
        for e in sent:
            key = e["method"] + " " + re.sub(r"/files/[^/]+", "/files/ID", e["path"])
            kinds[key] = kinds.get(key, 0) + 1
        return kinds


class UploadCount(Case):
    """Runs first: the emulator's bookkeeping grows with every item it has seen."""

    def test_upload_of_1000_files(self):
        n = 1000
        for i in range(n):
            write(self.box.local("many", "m%04d.bin" % i), os.urandom(1024))
        SERVICE.clear_journal()
        r = self.box.run("put", "many", self.top)
        self.assertEqual((r.status, r.err), (0, ""))
        sent = SERVICE.journal()
        self.assertEqual(len(os.listdir(SERVICE.path(self.remote("many")))), n)
        # Two per file (start and one chunk); the rest is a small constant for the folder.
        self.assertLessEqual(len(sent), 2 * n + 10, LargeFolder.summary(sent))


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    for case in (UploadCount, Put, Get, Objects, Compare, LargeFolder):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


def main():
    global HVCLI, HVEMU, BROWSER, SERVICE
    HVEMU, BROWSER = (os.path.abspath(a) for a in sys.argv[2:4])
    HVCLI = hvtarget.program(sys.argv[1])
    del sys.argv[1:4]
    SERVICE = Service()
    try:
        SERVICE.login()
        unittest.main(module=sys.modules[__name__], verbosity=2)
    finally:
        SERVICE.close()


if __name__ == "__main__":
    main()
