#!/usr/bin/env python3
"""The generated completion scripts in the real shells.

bash and zsh run interactively inside a private tmux server: the test types a
command line, presses Tab and reads the screen. fish answers `complete -C`
directly. The program is reached as `hvcli` through PATH, as a user would.

usage: completion_test.py HVCLI
HVCLI may be hvcli.exe, run under wine (see hvtarget.py).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import hvtarget

HVCLI = None


class Sandbox:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="hv-e2e-comp-")
        self.bin = os.path.join(self.root, "bin")
        self.home = os.path.join(self.root, "home")
        self.work = os.path.join(self.root, "work")
        for d in (self.bin, self.home, self.work):
            os.makedirs(d)
        os.symlink(HVCLI, os.path.join(self.bin, "hvcli"))
        # Local files for the shells' own file-name completion.
        open(os.path.join(self.work, "localfile.txt"), "w").close()
        os.makedirs(os.path.join(self.work, "localdir"))
        self.env = {
            "PATH": self.bin + ":/usr/local/bin:/usr/bin:/bin",
            "HOME": self.home,
            "LOCALAPPDATA": os.path.join(self.root, "lad"),
            "XDG_STATE_HOME": os.path.join(self.root, "state"),
            "TERM": "xterm",
            "LANG": "C.UTF-8",
        }

    def script(self, shell):
        path = os.path.join(self.root, "hvcli." + shell)
        with open(path, "w") as f:
            subprocess.run(["hvcli", "completion", shell], stdout=f, env=self.env, check=True, timeout=30)
        return path

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class TmuxShell:
    """One interactive shell in a private tmux server."""

    def __init__(self, box, argv, setup_lines):
        self.box = box
        self.socket = os.path.join(box.root, "tmux.sock")
        env = dict(box.env)
        subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", "new-session", "-d", "-x", "160",
                        "-y", "40", "-c", box.work, *argv], env=env, check=True, timeout=30)
        for line in setup_lines:
            self.send(line, "Enter")
        self.send("clear", "Enter")
        self.wait_for(lambda s: "hvcli" not in s, "a cleared screen")

    def send(self, *keys):
        subprocess.run(["tmux", "-S", self.socket, "send-keys", "-t", "0", *keys], check=True, timeout=30)

    def screen(self):
        return subprocess.run(["tmux", "-S", self.socket, "capture-pane", "-p", "-t", "0"],
                              capture_output=True, text=True, timeout=30).stdout

    def wait_for(self, pred, what, timeout=15):
        deadline = time.time() + timeout
        s = ""
        while time.time() < deadline:
            s = self.screen()
            if pred(s):
                return s
            time.sleep(0.1)
        raise AssertionError("timed out waiting for %s; screen:\n%s" % (what, s))

    def complete(self, typed, expected_line):
        """Types `typed`, presses Tab, and waits for the line to read expected_line."""
        self.send("C-u")
        self.send("-l", typed)
        self.send("Tab")
        try:
            return self.wait_for(lambda s: any(l.rstrip().endswith(expected_line) for l in s.splitlines()),
                                 repr(expected_line))
        finally:
            self.send("C-c")
            time.sleep(0.2)
            self.send("clear", "Enter")

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True, timeout=30)


class ShellCompletion(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def run_cases(self, shell):
        cases = [
            ("hvcli comp", "$ hvcli completion"),
            ("hvcli completion b", "$ hvcli completion bash"),
            ("hvcli completion p", "$ hvcli completion powershell"),
            ("hvcli --no-log compl", "$ hvcli --no-log completion"),
            ("hvcli diff localf", "$ hvcli diff localfile.txt"),
            ("hvcli put ./localf", "$ hvcli put ./localfile.txt"),
        ]
        for typed, expected in cases:
            with self.subTest(typed=typed):
                shell.complete(typed, expected)

    def test_bash(self):
        script = self.box.script("bash")
        sh = TmuxShell(self.box, ["bash", "--norc", "--noprofile", "-i"],
                       ["PS1='$ '", "source " + script])
        try:
            self.run_cases(sh)
        finally:
            sh.close()

    def test_zsh(self):
        script = self.box.script("zsh")
        sh = TmuxShell(self.box, ["zsh", "-f", "-i"],
                       ["PS1='$ '", "autoload -Uz compinit && compinit -u -D", "source " + script])
        try:
            self.run_cases(sh)
        finally:
            sh.close()

    def test_fish(self):
        script = self.box.script("fish")

        def complete(line):
            r = subprocess.run(["fish", "--no-config", "-c", "source %s; complete -C '%s'" % (script, line)],
                               cwd=self.box.work, env=self.box.env, capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            return [l.split("\t")[0] for l in r.stdout.splitlines()]

        self.assertEqual(complete("hvcli comp"), ["completion"])
        self.assertEqual(complete("hvcli completion b"), ["bash"])
        self.assertEqual(sorted(complete("hvcli completion ")), ["bash", "fish", "powershell", "zsh"])
        self.assertIn("localfile.txt", complete("hvcli diff loc"))
        self.assertIn("localdir/", complete("hvcli diff loc"))
        # Remote positions offer no local files.
        self.assertNotIn("localfile.txt", complete("hvcli diff ./x loc"))
        self.assertNotIn("localfile.txt", complete("hvcli ls loc"))


if __name__ == "__main__":
    HVCLI = hvtarget.program(sys.argv.pop(1))
    unittest.main(verbosity=2)
