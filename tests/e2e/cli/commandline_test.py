#!/usr/bin/env python3
"""The hvcli binary from the outside: exit statuses, texts, and the log file.

Every run gets private HOME, LOCALAPPDATA and XDG_STATE_HOME folders and a
private working folder, so nothing outside a temporary folder is touched.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import hvtarget

HVCLI = None


class Sandbox:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="hv-e2e-cli-")
        self.home = os.path.join(self.root, "home")
        self.lad = os.path.join(self.root, "localappdata")
        self.cwd = os.path.join(self.root, "work")
        for d in (self.home, self.cwd):
            os.makedirs(d)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("HALVORA_")}
        self.env.update(HOME=self.home, LOCALAPPDATA=self.lad,
                        XDG_STATE_HOME=os.path.join(self.root, "state"), BROWSER="false")

    def run(self, *args, env=None):
        e = dict(self.env)
        e.update(env or {})
        r = subprocess.run([HVCLI, *args], cwd=self.cwd, env=e, capture_output=True,
                           stdin=subprocess.DEVNULL, timeout=60)
        # Decoded without newline translation: a CR the program writes stays in.
        r.stdout = hvtarget.local_paths(r.stdout.decode("utf-8", "replace"))
        r.stderr = hvtarget.local_paths(r.stderr.decode("utf-8", "replace"))
        return r

    def log_dir(self):
        return os.path.join(self.lad, "hvcli", "Logs")

    def log_text(self):
        d = self.log_dir()
        if not os.path.isdir(d):
            return ""
        return "".join(open(os.path.join(d, f), encoding="utf-8").read() for f in sorted(os.listdir(d)))

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def test_bare_program_prints_help_and_logs_command_started(self):
        r = self.box.run()
        self.assertEqual(r.returncode, 0)
        lines = r.stdout.split("\n")
        self.assertEqual(lines[0], "Halvora CLI (hvcli) - Manage your cloud files from the terminal.")
        self.assertEqual(lines[15], "  sync     Sync local and remote folders one way")
        self.assertEqual(lines[25], 'Type "hvcli [command] --help" for details on specific commands.')
        log = self.box.log_text()
        files = os.listdir(self.box.log_dir())
        self.assertEqual(len(files), 1)
        self.assertRegex(files[0], r"^hvcli_\d{4}-\d\d-\d\d\.log$")
        self.assertRegex(
            log,
            r'^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO '
            r'msg="Command started" command=hvcli args=\[\] version=0\.9\.0\n$')

    def test_version(self):
        r = self.box.run("--version")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "hvcli version 0.9.0\n", ""))
        self.assertEqual(self.box.run("-v").stdout, "hvcli version 0.9.0\n")
        self.assertFalse(os.path.exists(self.box.lad), "the version flag must not open the log")

    def test_command_line_errors_exit_1_and_log_nothing(self):
        cases = [
            (["ls", "a", "b"], "accepts at most 1 arg(s), received 2"),
            (["put", "onlyone"], "accepts 2 arg(s), received 1"),
            (["completion"], "accepts 1 arg(s), received 0"),
            (["completion", "tcsh"], 'invalid argument "tcsh" for "hvcli completion"'),
            (["ls", "-f", "/"], "unknown shorthand flag: 'f' in -f"),
            (["web", "--force"], "unknown flag: --force"),
            (["bogus"], 'unknown command "bogus" for "hvcli"'),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, text + "\n")
                self.assertTrue(r.stderr.startswith("Error: " + text + "\n"), r.stderr)
        self.assertFalse(os.path.exists(self.box.lad), "a command-line error must not open the log")

    def test_commands_without_a_rule_ignore_extra_words(self):
        # logout without a session reaches no server; its handler runs with the
        # words it ignores, and the started record lists them.
        for args, command in ((["logout", "extra", "words"], "hvcli logout"),
                              (["help", "extra", "words"], "hvcli help")):
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn('command="%s" args="[extra words]" version=0.9.0' % command,
                              self.box.log_text())

    def test_no_log_in_either_position_creates_nothing(self):
        for args in (["--no-log", "rm", "/x"], ["rm", "/x", "--no-log"], ["--no-log"],
                     ["completion", "bash", "--no-log"]):
            with self.subTest(args=args):
                r = self.box.run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertFalse(os.path.exists(self.box.lad))
                self.assertFalse(os.path.exists(os.path.join(self.box.home, "AppData")))

    def test_log_folder_without_localappdata(self):
        if hvtarget.WINE:
            # Windows knows no XDG folders: the profile folder's AppData\Local both times.
            first = second = os.path.join(self.box.home, "AppData", "Local", "hvcli", "Logs")
        else:
            first = os.path.join(self.box.root, "state", "hvcli", "Logs")
            second = os.path.join(self.box.home, ".local", "state", "hvcli", "Logs")
        r = self.box.run("rm", "/x", env={"LOCALAPPDATA": ""})
        self.assertEqual(r.returncode, 0)
        self.assertEqual(len(os.listdir(first)), 1)
        env = dict(LOCALAPPDATA="", XDG_STATE_HOME="")
        self.box.run("rm", "/x", env=env)
        self.assertEqual(len(os.listdir(second)), 1)

    def test_second_run_appends_to_the_same_file(self):
        self.box.run("rm", "/first")
        self.box.run("rm", "/second folder")
        log = self.box.log_text()
        self.assertEqual(len(os.listdir(self.box.log_dir())), 1)
        lines = log.splitlines()
        self.assertEqual(len(lines), 2)
        self.assertIn('command="hvcli rm" args=[/first] version=0.9.0', lines[0])
        self.assertIn('args="[/second folder]"', lines[1])

    def test_blocked_log_folder_warns_and_the_command_still_runs(self):
        os.makedirs(self.box.lad)
        open(os.path.join(self.box.lad, "hvcli"), "w").write("a file in the way")
        r = self.box.run("rm", "/x")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith("⚠️  Warning: Could not create log directory: "), r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1)
        self.assertEqual(r.stdout, "Are you sure you want to delete '/x'? [y/N]: Operation cancelled.\n")

    def test_dotenv_never_overrides_the_environment(self):
        # LOCALAPPDATA is one of the variables a .env file may provide.
        with open(os.path.join(self.box.cwd, ".env"), "w") as f:
            f.write("LOCALAPPDATA=%s\n" % os.path.join(self.box.root, "from-dotenv"))
        self.box.run("rm", "/x")
        self.assertTrue(os.path.isdir(self.box.log_dir()))
        self.assertFalse(os.path.exists(os.path.join(self.box.root, "from-dotenv")))
        env = {k: v for k, v in self.box.env.items() if k != "LOCALAPPDATA"}
        subprocess.run([HVCLI, "rm", "/x"], cwd=self.box.cwd, env=env, capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=30)
        self.assertTrue(os.path.isdir(os.path.join(self.box.root, "from-dotenv", "hvcli", "Logs")))

    def test_dotenv_sets_only_the_programs_own_keys(self):
        # A .env that came with a folder must not choose the browser or a proxy.
        with open(os.path.join(self.box.cwd, ".env"), "w") as f:
            f.write("BROWSER=/bin/false\nhttp_proxy=http://127.0.0.1:9\n")
        self.box.run("rm", "/x")
        logs = [os.path.join(self.box.log_dir(), n) for n in os.listdir(self.box.log_dir())]
        text = "".join(open(p, encoding="utf-8").read() for p in logs)
        for key in ("BROWSER", "http_proxy"):
            self.assertRegex(text, r"level=WARN msg=\"Ignored a \.env key[^\n]* key=%s\n" % key)

    def test_completion_scripts_are_written(self):
        for shell, marker in (("bash", "complete -F"), ("zsh", "#compdef hvcli"),
                              ("fish", "complete -c hvcli"), ("powershell", "Register-ArgumentCompleter")):
            with self.subTest(shell=shell):
                r = self.box.run("completion", shell)
                self.assertEqual(r.returncode, 0)
                self.assertIn(marker, r.stdout)
                self.assertIn("__complete", r.stdout)

    def test_completion_request(self):
        r = self.box.run("__complete", "completion", "")
        self.assertEqual((r.returncode, r.stdout), (0, "bash\nzsh\nfish\npowershell\n:4\n"))
        r = self.box.run("__complete", "diff", "")
        self.assertEqual(r.stdout, ":0\n")
        self.assertIn('command="hvcli __complete" args="[diff ]"', self.box.log_text())


if __name__ == "__main__":
    HVCLI = hvtarget.program(sys.argv.pop(1))
    unittest.main(verbosity=2)
