#!/usr/bin/env python3
"""Security checks on the hvcli binary against a private hvemu (loopback only).

Usage: security_test.py HVCLI HVEMU SEED_SESSION
"""
import json
import os
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HVCLI = HVEMU = SEED = None
HERE = os.path.dirname(os.path.abspath(__file__))
FOLLOW = os.path.join(HERE, "..", "..", "support", "follow-browser.sh")
# Every secret met in this run, and every console text and log, for the scan at the end.
CLIENT_SECRET = "hv-hardening-client-secret-7f3a9c"
SECRETS = set()
TEXTS = []

# Names a hostile or broken service could hand out. None may leave the
# destination or reach the terminal as raw control bytes.
HOSTILE = ["..", ".", "a/b", "../escape", "a\\b", "..\\up", "C:x", "con", "NUL.txt", "",
           "bell\x07", "esc\x1b[2J\x1b]0;pwned\x07", "new\nline", "cr\rname", "tab\tname", "del\x7f",
           "csi\u009b31m", "/abs"]


def control_bytes(text):
    """Control characters other than line feed and the progress line's carriage return."""
    return [c for c in text if (ord(c) < 0x20 and c not in "\n\r") or 0x7f <= ord(c) < 0xa0]


class Security(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = harness.Emu(HVEMU)

    @classmethod
    def tearDownClass(cls):
        cls.emu.close()

    def setUp(self):
        self.emu.reset()
        self.box = harness.Sandbox(HVCLI, SEED)
        tokens = self.box.sign_in(self.emu)
        SECRETS.update([tokens["access_token"], tokens["refresh_token"], CLIENT_SECRET])
        self.box.env["HALVORA_CLIENT_SECRET"] = CLIENT_SECRET

    def tearDown(self):
        TEXTS.extend(self.box.outputs)
        TEXTS.append(self.box.log_text())
        self.box.close()

    # --- the session file -------------------------------------------------
    def test_session_file_is_owner_only_from_its_creation(self):
        if not shutil.which("strace"):
            self.skipTest("strace not installed")
        path = os.path.join(self.box.home, ".halvora_session.bin")
        os.remove(path)
        trace = os.path.join(self.box.root, "trace")
        old = os.umask(0)  # the program must not rely on the caller's umask
        try:
            subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=open,openat,creat",
                            SEED, self.emu.api, "tok-session-test", "", self.emu.origin],
                           env=self.box.env, check=True, timeout=60)
        finally:
            os.umask(old)
        with open(trace) as f:
            lines = f.read().splitlines()
        creates = [l for l in lines if ".halvora_session.bin" in l and "O_CREAT" in l]
        self.assertTrue(creates, lines[-20:])
        for line in creates:
            self.assertRegex(line, r"O_CREAT[^)]*\b0?600\)", line)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

        # A file left readable by others is closed to them before new bytes go in.
        os.chmod(path, 0o644)
        self.box.sign_in(self.emu)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    # --- the login listener -------------------------------------------------
    def test_login_listener_is_loopback_only_and_exclusive(self):
        report = os.path.join(self.box.root, "listener.json")
        browser = os.path.join(self.box.root, "browser.py")
        with open(browser, "w") as f:
            f.write(BROWSER_CHECK.format(report=report, follow=os.path.abspath(FOLLOW)))
        os.chmod(browser, 0o755)
        os.remove(os.path.join(self.box.home, ".halvora_session.bin"))
        for attempt in range(10):
            r = self.box.run("login", timeout=90, env={"BROWSER": browser})
            if "port 8080 busy" not in r.out + r.err:
                break
            time.sleep(3)  # another test run holds the callback port
        else:
            self.skipTest("port 8080 stayed busy")
        self.assertEqual(r.code, 0, r)
        self.assertIn("✅ Login successful!", r.out)
        with open(report) as f:
            seen = json.load(f)
        self.assertTrue(seen["listeners"], seen)
        for addr in seen["listeners"]:
            self.assertIn(addr, ("127.0.0.1", "::1"), seen)
        self.assertEqual(seen["second_bind"], [], seen)
        # The code and verifier of this login travel only to the identity server.
        for e in self.emu.journal():
            if e["path"].endswith("/connect/token"):
                for m in re.finditer(r"(?:code|code_verifier|refresh_token)=([^&]+)", e.get("body", "")):
                    SECRETS.add(m.group(1))
            auth = e["headers"].get("Authorization", "")
            if auth.startswith("Bearer "):
                SECRETS.add(auth[7:])

    # --- resume state pointing elsewhere -------------------------------------
    def test_resume_state_for_another_host_is_not_followed(self):
        os.makedirs(os.path.join(self.emu.root, "Up"), exist_ok=True)
        src = os.path.join(self.box.cwd, "data.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(70000))
        # A listener on another loopback host stands for a foreign server.
        trap = socket.socket()
        trap.bind(("127.0.0.2", 0))
        trap.listen(8)
        trap.settimeout(0.2)
        hits = []

        def watch():
            end = time.monotonic() + 60
            while time.monotonic() < end and not stop.is_set():
                try:
                    c, _ = trap.accept()
                    c.settimeout(2)
                    try:
                        hits.append(c.recv(65536))
                    except OSError:
                        hits.append(b"")
                    c.close()
                except socket.timeout:
                    pass
        stop = threading.Event()
        t = threading.Thread(target=watch)
        t.start()
        try:
            port = trap.getsockname()[1]
            state = os.path.join(self.box.cwd, ".data.bin.hvupload")
            with open(state, "w") as f:
                f.write(f"http://127.0.0.2:{port}/api/v4.3/upload/resumable?uploadid=stolen")
            r = self.box.run("put", "data.bin", "/Up", "--force", timeout=60)
        finally:
            stop.set()
            t.join()
            trap.close()
        self.assertEqual(hits, [], "the client went to the host named in the resume-state file")
        if "not available yet" in r.out + r.err:
            self.skipTest("put is not built yet")
        self.assertEqual(r.code, 0, r)
        with open(os.path.join(self.emu.root, "Up", "data.bin"), "rb") as f, open(src, "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertFalse(os.path.exists(state))

    # --- hostile names from the service -------------------------------------
    def hostile_listing(self, file_id):
        files = [{"id": file_id, "name": n, "size": 5, "modified": "2024-03-07T09:05:00Z",
                  "parentId": "p", "flags": 0, "isFolder": False} for n in HOSTILE]
        return json.dumps({"files": files, "pageIndex": 0, "pageSize": 1000, "totalCount": len(files)})

    def queue_hostile_listings(self, path_glob):
        os.makedirs(os.path.join(self.emu.root, "Evil"), exist_ok=True)
        with open(os.path.join(self.emu.root, "Evil", "real.txt"), "w") as f:
            f.write("hello")
        file_id = self.emu.admin("GET", "id?path=/Evil/real.txt")["id"]
        self.emu.fault(method="GET", path=path_glob, status=200, times=20,
                       body=self.hostile_listing(file_id), contentType="application/json")

    def test_hostile_names_never_reach_the_terminal_raw(self):
        self.queue_hostile_listings("/api/v4.3/files/*contents")
        r = self.box.run("ls", "/Evil", timeout=60)
        self.assertIn(r.code, (0, 1), r)
        self.assertEqual(control_bytes(r.out + r.err), [], r)

    def test_hostile_names_never_escape_the_destination(self):
        outside = harness.snapshot(self.box.root, skip={"appdata", "home", "work/out"})
        os.makedirs(os.path.join(self.box.cwd, "out"))
        self.queue_hostile_listings("/api/v4.3/files/*contents")
        r = self.box.run("get", "/Evil", "out", "--force", timeout=120)
        if "not available yet" in r.out + r.err:
            self.skipTest("get is not built yet")
        self.assertIn(r.code, (0, 1), r)
        self.assertEqual(control_bytes(r.out + r.err), [], r)
        after = harness.snapshot(self.box.root, skip={"appdata", "home", "work/out"})
        self.assertEqual(after, outside, "files appeared outside the destination")
        for dirpath, dirnames, filenames in os.walk(os.path.join(self.box.cwd, "out")):
            for n in dirnames + filenames:
                # "con" and "C:x" are plain names here; Windows refuses them (unit tests).
                self.assertNotIn(n, ("..", "."))


BROWSER_CHECK = r'''#!/usr/bin/env python3
# Stands in for the browser: looks at the callback listener, then follows the redirect.
import json, os, socket, sys
port = 8080
listeners = []
for name, fam in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
    try:
        rows = open(name).read().splitlines()[1:]
    except OSError:
        continue
    for row in rows:
        local, st = row.split()[1], row.split()[3]
        host, p = local.split(":")
        if int(p, 16) != port or st != "0A":
            continue
        raw = bytes.fromhex(host)
        if fam == socket.AF_INET:
            listeners.append(socket.inet_ntop(fam, raw[::-1]))
        else:
            words = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
            listeners.append(socket.inet_ntop(fam, words))
second = []
for fam, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::1"), (socket.AF_INET6, "::")):
    try:
        s = socket.socket(fam, socket.SOCK_STREAM)
    except OSError:
        continue
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if hasattr(socket, "SO_REUSEPORT"):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        s.bind((host, port))
        s.listen(1)
        second.append(host)
    except OSError:
        pass
    s.close()
json.dump({{"listeners": listeners, "second_bind": second}}, open("{report}", "w"))
os.execv("{follow}", ["{follow}", sys.argv[1]])
'''


def scan_for_secrets():
    leaks = []
    for text in TEXTS:
        leaks += harness.secrets_in(text, SECRETS)
    return sorted(set(leaks))


class Transfers(unittest.TestCase):
    """Uploads that are interrupted or whose source changes, with the real binary."""
    MiB = 1024 * 1024
    DEFAULT = {"HALVORA_RETRIES": "4", "HALVORA_TRANSFERS": "4"}

    def setUp(self):
        self.emu = harness.Emu(HVEMU)
        self.box = harness.Sandbox(HVCLI, SEED)
        self.box.sign_in(self.emu)
        os.makedirs(os.path.join(self.emu.root, "R"))

    def tearDown(self):
        TEXTS.extend(self.box.outputs)
        TEXTS.append(self.box.log_text())
        self.emu.close()
        self.box.close()

    def write(self, rel, size, seed):
        path = os.path.join(self.box.cwd, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(random.Random(seed).randbytes(size))
        return path

    def chunks(self, accepted_only=False):
        return [e for e in self.emu.journal() if e["method"] == "PUT" and "/upload/resumable" in e["path"]
                and e.get("bodySize", 0) > 0 and (not accepted_only or e["status"] == 308)]

    def test_ctrl_c_stops_every_worker_and_each_file_resumes(self):
        names = ["f%d.bin" % i for i in range(4)]
        data = {n: self.write(os.path.join("big", n), 6 * self.MiB, i) for i, n in enumerate(names)}
        # Each file's first chunk goes in; every later chunk is held unanswered.
        self.emu.fault(method="PUT", path="/api/v4.3/upload/resumable", fromByte=1, neverAnswer=True, times=100)
        env = dict(self.box.env, **self.DEFAULT)
        proc = subprocess.Popen([HVCLI, "put", "big", "/R", "--force"], cwd=self.box.cwd, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            def sessions():
                return len({e.get("query") for e in self.chunks(accepted_only=True)})
            deadline = time.monotonic() + 60
            while sessions() < 4 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(sessions(), 4, "four files should be under way")
            time.sleep(0.3)  # the second chunks are on their way and held
            stopped = time.monotonic()
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=15)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertLess(time.monotonic() - stopped, 10, "the held chunks must not be waited for")
        # Here the signal's default action ends the process; the state files
        # written after each accepted chunk are what the next run goes on from.
        self.assertNotEqual(proc.returncode, 0, out.decode() + err.decode())
        for n in names:
            self.assertTrue(os.path.isfile(os.path.join(self.box.cwd, "big", ".%s.hvupload" % n)),
                            "%s keeps its resume state" % n)

        self.emu.reset()
        r = self.box.run("put", "big", "/R", "--force", env=self.DEFAULT, timeout=120)
        self.assertEqual(r.code, 0, r)
        journal = self.emu.journal()
        starts = [e for e in journal if e["method"] == "POST" and e["path"].endswith("/upload/resumable")]
        probes = [e for e in journal if e["headers"].get("Content-Range", "").startswith("bytes */")]
        self.assertEqual((len(starts), len(probes)), (0, 4), "every file goes on where it stopped")
        for n in names:
            with open(data[n], "rb") as f, open(os.path.join(self.emu.root, "R", "big", n), "rb") as g:
                self.assertEqual(f.read(), g.read(), n)
            self.assertFalse(os.path.exists(os.path.join(self.box.cwd, "big", ".%s.hvupload" % n)))

    def test_a_source_changed_while_it_goes_up_fails_and_is_counted(self):
        cases = [
            # what is uploaded, settings, standard output's ending, standard error
            ("live/live.bin", harness.COMPAT, "❌ Upload failed.\n", "   Cause: source changed during upload\n"),
            ("live", harness.COMPAT, "⚠️  Failed processing 'live.bin': source changed during upload\n"
             "⚠️  Finished with 1 failed item(s).\n", ""),
            ("live", self.DEFAULT, "⚠️  Failed processing 'live.bin': source changed during upload\n"
             "⚠️  Finished with 1 failed item(s).\n", ""),
        ]
        for what, env, tail, err in cases:
            with self.subTest(what=what, transfers=env.get("HALVORA_TRANSFERS", "1")):
                src = self.write(os.path.join("live", "live.bin"), 12 * self.MiB, 7)
                os.utime(src, (1_700_000_000, 1_700_000_000))
                self.emu.reset()
                # The file grows once two chunks are in (the journal names a
                # request when it is done), while the third is held.
                self.emu.fault(method="PUT", path="/api/v4.3/upload/resumable", nth=3, delayMs=1500)
                changer = threading.Thread(target=self.grow_when_held, args=(src,))
                changer.start()
                r = self.box.run("put", what, "/R", "--force", env=env, timeout=60)
                changer.join()
                self.assertEqual(r.code, 1, r)
                self.assertTrue(r.out.endswith(tail), r)
                self.assertEqual(r.err, err)
                self.assertFalse(os.path.exists(os.path.join(self.box.cwd, "live", ".live.bin.hvupload")),
                                 "nothing may resume the mix")

    def grow_when_held(self, src):
        deadline = time.monotonic() + 30
        while len(self.chunks()) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(src, "ab") as f:
            f.write(b"more")


class ZZSecretScan(unittest.TestCase):
    """Runs last: no token, code or verifier of this run in any console text or log."""

    def test_no_secret_in_any_output_or_log(self):
        self.assertTrue(TEXTS)
        self.assertEqual(scan_for_secrets(), [])


if __name__ == "__main__":
    HVCLI, HVEMU, SEED = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
