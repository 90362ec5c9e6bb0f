#!/usr/bin/env python3
"""Retries inside one run: the hvcli binary against hvemu with faults scripted
per request. Standard output must be what a run without faults prints; the
retries show on standard error and in the log only. HALVORA_RETRIES=0 keeps the
old behaviour exactly.

usage: retry_test.py HVCLI HVEMU SEED_SESSION
HVCLI and SEED_SESSION may be Windows programs, run under wine (see hvtarget.py).
"""
import hashlib
import os
import random
import re
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hardening"))
import harness  # noqa: E402
import hvtarget  # noqa: E402

HVCLI = HVEMU = SEED = None
ON = {"HALVORA_RETRIES": "4"}  # the default, set explicitly: the sandbox runs with retries off
NOTICE = re.compile(r"^⏳ Retrying in \d+\.\ds \(attempt (\d+) of 5\): (.*)$")
PROGRESS_RUN = re.compile(r"(?:\r⬇️  \[[=> ]{50}\] [0-9.]+% \([^)]*\)   )+")
MiB = 1024 * 1024
CHUNK = 5 * MiB


def squash(text):
    """The last of each run of progress redraws: their number depends on timing."""
    return PROGRESS_RUN.sub(lambda m: "\r⬇️  [" + m.group(0).rsplit("\r⬇️  [", 1)[1], text)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def notices(err):
    return [NOTICE.match(l) for l in err.splitlines() if l.startswith("⏳")]


class Base(unittest.TestCase):
    emu_args = ()

    def setUp(self):
        self.emu = harness.Emu(HVEMU, self.emu_args)
        self.box = harness.Sandbox(HVCLI, SEED, prefix="hv-retry-")
        self.tokens = self.box.sign_in(self.emu)
        os.makedirs(os.path.join(self.emu.root, "R"))
        self.remote_dir = os.path.join(self.emu.root, "R")

    def tearDown(self):
        self.emu.close()
        self.box.close()

    def write(self, name, size, seed=1):
        path = os.path.join(self.box.cwd, name)
        with open(path, "wb") as f:
            f.write(random.Random(seed).randbytes(size))
        return path

    def requests(self, method=None, part=""):
        return [e for e in self.emu.journal()
                if (method is None or e["method"] == method) and part in e["path"]]

    def clean_run(self, *args):
        """A run without faults, as the reference for standard output."""
        r = self.box.run(*args, env=ON)
        self.assertEqual((r.code, r.err), (0, ""), r)
        return r


class RetryTest(Base):
    def test_transient_replies_are_tried_again_and_stdout_is_unchanged(self):
        with open(os.path.join(self.remote_dir, "a.txt"), "w") as f:
            f.write("hello")
        clean = self.clean_run("ls", "/R")
        for status, headers in ((503, {}), (502, {}), (429, {"Retry-After": "1"}), (408, {})):
            with self.subTest(status=status):
                self.emu.reset()
                self.emu.fault(method="GET", path="/api/v4.3/files/*/contents", status=status, body="busy",
                               times=2, headers=headers)
                r = self.box.run("ls", "/R", env=ON)
                self.assertEqual((r.code, r.out), (0, clean.out), r)
                found = notices(r.err)
                self.assertEqual(len(found), 2, r.err)
                self.assertTrue(all(found), r.err)
                self.assertEqual([m.group(1) for m in found], ["2", "3"])
                self.assertEqual(found[0].group(2), "status %d: busy" % status)
                if headers:
                    self.assertIn("Retrying in 1.0s", r.err)
                self.assertEqual(len(self.requests("GET", "/contents")), 3)
        log = self.box.log_text()
        self.assertRegex(log, r'level=WARN msg="Retrying request" method=GET path=/api/v4\.3/files/\S+/contents '
                              r'attempt=2 delay=\d+\.\ds error="status 503: busy"')

    def test_retries_zero_is_the_old_behaviour(self):
        expected = ("❌ Could not list files.\n", "   Cause: server error 503: busy\n")
        for env, extra in (({"HALVORA_RETRIES": "0"}, ()), (ON, ("--retries", "0"))):
            with self.subTest(env=env, extra=extra):
                self.emu.reset()
                self.emu.fault(method="GET", path="/api/v4.3/files/*/contents", status=503, body="busy")
                r = self.box.run("ls", "/R", *extra, env=env)
                self.assertEqual((r.code, r.out, r.err), (1,) + expected, r)
                self.assertEqual(len(self.requests("GET", "/contents")), 1)
        self.assertNotIn("Retrying request", self.box.log_text())

    def test_a_longer_retry_after_fails_at_once(self):
        self.emu.fault(method="GET", path="/api/v4.3/files/*/contents", status=429, body="later",
                       headers={"Retry-After": "120"})
        r = self.box.run("ls", "/R", env=ON)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.out, "❌ Could not list files.\n")
        self.assertEqual(r.err, "   Cause: the service asked to wait 120 s\n")
        self.assertEqual(len(self.requests("GET", "/contents")), 1)

    def test_a_cut_chunk_continues_after_the_bytes_the_session_holds(self):
        size = 12 * MiB
        src = self.write("big.bin", size)
        clean = self.clean_run("put", "big.bin", "/R", "--force")
        self.emu.reset()
        os.remove(os.path.join(self.remote_dir, "big.bin"))
        self.emu.fault(method="PUT", path="/api/v4.3/upload/resumable", nth=2, cutRequestAfter=1000)
        r = self.box.run("put", "big.bin", "/R", "--force", env=ON)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(squash(r.out), squash(clean.out))
        self.assertEqual(len(notices(r.err)), 1, r.err)
        self.assertEqual(sha(os.path.join(self.remote_dir, "big.bin")), sha(src))
        self.assertFalse(os.path.exists(os.path.join(self.box.cwd, ".big.bin.hvupload")))
        puts = self.requests("PUT", "/upload/resumable")
        ranges = [e["headers"].get("Content-Range") for e in puts]
        self.assertEqual(ranges, ["bytes 0-5242879/%d" % size, "bytes 5242880-10485759/%d" % size,
                                  "bytes */%d" % size, "bytes 5243880-10486759/%d" % size,
                                  "bytes 10486760-12582911/%d" % size])
        # Nothing was taken twice: the bytes kept follow each other to the end.
        kept = [tuple(e["accepted"]) for e in puts if "accepted" in e]
        self.assertEqual(kept, [(0, CHUNK), (CHUNK, CHUNK + 1000), (CHUNK + 1000, 2 * CHUNK + 1000),
                                (2 * CHUNK + 1000, size)])

    def test_a_lost_reply_to_the_last_chunk_finds_the_upload_complete(self):
        src = self.write("small.bin", 1000)
        self.emu.fault(method="PUT", path="/api/v4.3/upload/resumable", cutResponseAfter=5)
        r = self.box.run("put", "small.bin", "/R", "--force", env=ON)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(sha(os.path.join(self.remote_dir, "small.bin")), sha(src))
        ranges = [e["headers"].get("Content-Range") for e in self.requests("PUT", "/upload/resumable")]
        self.assertEqual(ranges, ["bytes 0-999/1000", "bytes */1000"])

    def test_a_download_cut_mid_body_continues_with_a_range(self):
        size = 3 * MiB
        with open(os.path.join(self.remote_dir, "d.bin"), "wb") as f:
            f.write(bytes((i * 13) % 256 for i in range(size)))
        os.makedirs(os.path.join(self.box.cwd, "dl"))
        clean = self.clean_run("get", "/R/d.bin", "dl")
        os.remove(os.path.join(self.box.cwd, "dl", "d.bin"))
        self.emu.reset()
        self.emu.fault(method="GET", path="/api/v4.3/download/*", cutResponseAfter=1_000_000)
        r = self.box.run("get", "/R/d.bin", "dl", env=ON)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(squash(r.out), squash(clean.out))
        self.assertEqual(len(notices(r.err)), 1, r.err)
        self.assertEqual(sha(os.path.join(self.box.cwd, "dl", "d.bin")), sha(os.path.join(self.remote_dir, "d.bin")))
        self.assertEqual(sorted(os.listdir(os.path.join(self.box.cwd, "dl"))), ["d.bin"])
        gets = self.requests("GET", "/download/")
        self.assertEqual(len(gets), 2)
        self.assertNotIn("Range", gets[0]["headers"])
        m = re.fullmatch(r"bytes=(\d+)-", gets[1]["headers"].get("Range", ""))
        self.assertTrue(m and 0 < int(m.group(1)) <= 1_000_000, gets[1]["headers"])

    def test_cat_cut_mid_body_continues_with_the_rest(self):
        text = "".join("line %06d of the file\n" % i for i in range(15000))
        with open(os.path.join(self.remote_dir, "t.txt"), "w") as f:
            f.write(text)
        self.emu.fault(method="GET", path="/api/v4.3/download/*", cutResponseAfter=100_000)
        r = self.box.run("cat", "/R/t.txt", env=ON)
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(r.out, text)
        self.assertEqual(len(notices(r.err)), 1, r.err)
        gets = self.requests("GET", "/download/")
        self.assertEqual([g["headers"].get("Range") for g in gets], [None, "bytes=100000-"])

    def test_a_lost_reply_to_mkdir_finds_the_folder(self):
        clean = self.clean_run("mkdir", "/R/first")
        self.emu.reset()
        self.emu.fault(method="POST", path="/api/v4.3/files", cutResponseAfter=3)
        r = self.box.run("mkdir", "/R/second", env=ON)
        self.assertEqual((r.code, r.out), (0, clean.out.replace("first", "second")), r)
        self.assertTrue(os.path.isdir(os.path.join(self.remote_dir, "second")))
        self.assertEqual(len(self.requests("POST", "/files")), 1)  # looked, not sent again
        self.assertEqual(notices(r.err), [])

    def test_a_move_or_copy_after_a_lost_reply_is_looked_for_first(self):
        for name in ("m.txt", "c.txt"):
            with open(os.path.join(self.remote_dir, name), "w") as f:
                f.write(name)
        os.makedirs(os.path.join(self.remote_dir, "to"))
        # A 502 may hide work done: the name is looked for, not there, so sent again.
        self.emu.fault(method="POST", path="/api/v4.3/files/*/move", status=502, body="gateway")
        r = self.box.run("mv", "/R/m.txt", "/R/to/", "--force", env=ON)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(self.requests("POST", "/move")), 2)
        self.assertTrue(os.path.exists(os.path.join(self.remote_dir, "to", "m.txt")))
        # The copy was made but its reply lost: found at the destination, not made twice.
        self.emu.reset()
        self.emu.fault(method="POST", path="/api/v4.3/files/*/copy", cutResponseAfter=2)
        r = self.box.run("cp", "/R/c.txt", "/R/to/", env=ON)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(len(self.requests("POST", "/copy")), 1)
        self.assertEqual(sorted(os.listdir(os.path.join(self.remote_dir, "to"))), ["c.txt", "m.txt"])
        # Replacing a name (mode 1) cannot be checked afterwards: the failure stands.
        self.emu.reset()
        self.emu.fault(method="POST", path="/api/v4.3/files/*/copy", status=500, body="oops")
        r = self.box.run("cp", "/R/c.txt", "/R/to/", "--force", env=ON)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(len(self.requests("POST", "/copy")), 1)


class TerminalTest(Base):
    @hvtarget.not_under_wine("a pseudo-terminal of this system")
    def test_a_notice_starts_its_own_line_under_the_summary_of_several_transfers(self):
        os.makedirs(os.path.join(self.box.cwd, "tree"))
        for i in range(6):
            self.write(os.path.join("tree", "f%d.bin" % i), 2000, seed=i)
        self.emu.fault(method="POST", path="/api/v4.3/upload/resumable", status=503, body="busy", times=2)
        code, screen = self.run_on_terminal("put", "tree", "/R", "--transfers", "4")
        self.assertEqual(code, 0, screen)
        # The summary line (no line end) is cleared before each notice, and the
        # notice ends its own line.
        found = [m.start() for m in re.finditer("⏳", screen)]
        self.assertEqual(len(found), 2, screen)
        for at in found:
            self.assertIn(screen[at - 1], "\r\n", repr(screen[max(0, at - 80):at + 80]))
            self.assertRegex(screen[at:], r"^⏳ Retrying in \d+\.\ds \(attempt \d of 5\): status 503: busy\r\n")
        self.assertTrue(screen.endswith("✅ Done!\r\n"), repr(screen[-200:]))

    def run_on_terminal(self, *args):
        """Standard output and standard error on one pseudo-terminal, as a user sees them."""
        import fcntl
        import pty
        import struct
        import termios
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
        env = dict(self.box.env, **ON)
        p = subprocess.Popen([HVCLI, *args], cwd=self.box.cwd,
                             env=env, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        os.close(slave)
        chunks = []
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # the program closed the terminal
                break
            if not data:
                break
            chunks.append(data)
        os.close(master)
        return p.wait(timeout=60), b"".join(chunks).decode("utf-8", "replace")


class TokenTest(Base):
    """Access tokens that run out during the command."""
    emu_args = ("--token-ttl", "2")

    def test_a_token_that_runs_out_during_an_upload_is_renewed(self):
        src = self.write("long.bin", 12 * MiB)
        self.box.sign_in(self.emu)  # a token fresh from now
        # Each chunk waits long enough for the two-second token to run out.
        self.emu.fault(method="PUT", path="/api/v4.3/upload/resumable", delayMs=1500, times=4)
        r = self.box.run("put", "long.bin", "/R", "--force", env=ON)
        self.assertEqual(r.code, 0, r)
        self.assertEqual(sha(os.path.join(self.remote_dir, "long.bin")), sha(src))
        journal = self.emu.journal()
        self.assertIn(401, [e["status"] for e in journal])
        refreshes = [e for e in journal if e["path"] == "/identity/core/connect/token"]
        self.assertGreaterEqual(len(refreshes), 1)
        # A 401 is renewed, not retried: no notice.
        self.assertEqual(notices(r.err), [])
        # The session file holds the renewed token: the next command needs no refresh.
        self.emu.clear_journal()
        r = self.box.run("ls", "/R", env=ON)
        self.assertEqual(r.code, 0, r)

    def test_with_retries_off_a_token_that_runs_out_fails_as_before(self):
        self.write("long.bin", 12 * MiB)
        self.box.sign_in(self.emu)
        self.emu.fault(method="PUT", path="/api/v4.3/upload/resumable", delayMs=1500, times=4)
        r = self.box.run("put", "long.bin", "/R", "--force", env={"HALVORA_RETRIES": "0"})
        self.assertEqual(r.code, 1, r)
        self.assertIn("401", r.err)
        self.assertEqual([e for e in self.emu.journal() if e["path"] == "/identity/core/connect/token"], [])


class SessionLockTest(Base):
    def test_two_processes_renewing_one_session_refresh_it_once(self):
        self.emu.admin("POST", "expire-tokens", {})
        results = [None, None]

        def run(i):
            results[i] = self.box.run("ls", "/R", env=ON)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            self.assertEqual((r.code, r.err), (0, ""), r)
        refreshes = [e for e in self.emu.journal() if e["path"] == "/identity/core/connect/token"]
        self.assertEqual(len(refreshes), 1, "the second process must take the first one's token")

    def test_a_token_about_to_run_out_is_renewed_before_a_transfer(self):
        self.write("f.bin", 10)
        cases = [
            # seconds left, lifetime, renewed first: within five minutes of its end,
            # or of half its life for a token shorter-lived than ten minutes.
            (60, 200, True),
            (240, 3600, True),
            (600, 3600, False),
        ]
        for left, lifetime, renewed in cases:
            with self.subTest(left=left, lifetime=lifetime):
                tokens = self.emu.mint()
                subprocess.run([SEED, self.emu.api, tokens["access_token"], tokens["refresh_token"],
                                self.emu.origin, str(left), str(lifetime)],
                               env=self.box.env, check=True, timeout=30)
                self.emu.clear_journal()
                r = self.box.run("put", "f.bin", "/R", "--force", env=ON)
                self.assertEqual(r.code, 0, r)
                journal = self.emu.journal()
                order = [e["path"] for e in journal]
                start = order.index("/api/v4.3/upload/resumable")
                sent = journal[start]["headers"]["Authorization"]
                if renewed:
                    self.assertIn("/identity/core/connect/token", order)
                    self.assertLess(order.index("/identity/core/connect/token"), start)
                    self.assertNotIn(tokens["access_token"], sent)
                else:
                    self.assertNotIn("/identity/core/connect/token", order)
                    self.assertIn(tokens["access_token"], sent)


if __name__ == "__main__":
    HVCLI, SEED = hvtarget.program(sys.argv[1]), hvtarget.program(sys.argv[3])
    HVEMU = os.path.abspath(sys.argv[2])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
