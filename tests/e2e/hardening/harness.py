"""Shared pieces of the hardening runs: a private hvemu on loopback, a sandbox
with its own home folder, and hvcli runs with a time limit.

Nothing here talks to anything but 127.0.0.1.
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

# Settings under which every command behaves and prints exactly as before
# retries existed.
COMPAT = {"HALVORA_RETRIES": "0"}


class Emu:
    """hvemu on a fresh root folder; admin calls go to its loopback origin."""

    def __init__(self, hvemu, extra_args=(), root=None):
        self.root = root or tempfile.mkdtemp(prefix="hv-hard-emu-")
        self.proc = subprocess.Popen([hvemu, "--root", self.root, "--port", "0", *extra_args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.origin = self.proc.stdout.readline().strip()
        if not self.origin.startswith("http://127.0.0.1:"):
            self.proc.kill()
            raise RuntimeError("hvemu did not start")
        self.api = self.origin + "/api/v4.3"

    def admin(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        req = urllib.request.Request(self.origin + "/_emu/" + path, data=data if method != "GET" else None,
                                     method=method, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            text = r.read().decode()
        return json.loads(text) if text.strip() else None

    def mint(self):
        return self.admin("POST", "token", {})

    def fault(self, **f):
        self.admin("POST", "faults", f)

    def reset(self):
        self.admin("POST", "reset", {})

    def journal(self):
        return self.admin("GET", "journal")

    def clear_journal(self):
        self.admin("DELETE", "journal")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


class Sandbox:
    """A home folder, app-data folder and working folder of one's own."""

    def __init__(self, hvcli, seed=None, prefix="hv-hard-"):
        self.hvcli = hvcli
        self.seed = seed
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.home = os.path.join(self.root, "home")
        self.lad = os.path.join(self.root, "appdata")
        self.cwd = os.path.join(self.root, "work")
        for d in (self.home, self.cwd):
            os.makedirs(d)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("HALVORA_")}
        # The program as it behaved before retries existed; runs that test
        # retries set their own.
        self.env.update(COMPAT)
        self.env.update(HOME=self.home, LOCALAPPDATA=self.lad, XDG_STATE_HOME=os.path.join(self.root, "state"),
                        BROWSER="false", LC_ALL="C.UTF-8")
        self.outputs = []  # every console text of this sandbox, for the secret scan

    def sign_in(self, emu, tokens=None):
        """A session file for emu, written by the program's own session code."""
        tokens = tokens or emu.mint()
        self.env["HALVORA_ID_SERVER_URL"] = emu.origin
        subprocess.run([self.seed, emu.api, tokens["access_token"], tokens.get("refresh_token", ""), emu.origin],
                       env=self.env, check=True, timeout=30)
        return tokens

    def run(self, *args, timeout=60, stdin="", env=None):
        e = dict(self.env)
        e.update(env or {})
        start = time.monotonic()
        try:
            r = subprocess.run([self.hvcli, *args], cwd=self.cwd, env=e, input=stdin, capture_output=True,
                               timeout=timeout)
            out, err, code = r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace"), r.returncode
        except subprocess.TimeoutExpired as t:
            out = (t.stdout or b"").decode("utf-8", "replace")
            err = (t.stderr or b"").decode("utf-8", "replace")
            code = None  # hung
        result = Result(code, out, err, time.monotonic() - start)
        self.outputs.append(out + err)
        return result

    def log_text(self):
        d = os.path.join(self.lad, "hvcli", "Logs")
        if not os.path.isdir(d):
            return ""
        text = ""
        for f in sorted(os.listdir(d)):
            with open(os.path.join(d, f), encoding="utf-8", errors="replace") as fh:
                text += fh.read()
        return text

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Result:
    def __init__(self, code, out, err, seconds):
        self.code, self.out, self.err, self.seconds = code, out, err, seconds

    def cross_lines(self):
        return [l for l in self.out.replace("\r", "\n").split("\n") if "❌" in l]

    def warning_lines(self):
        return [l for l in self.out.replace("\r", "\n").split("\n") if l.startswith("\u26a0\ufe0f")]

    def __repr__(self):
        return f"exit={self.code} t={self.seconds:.1f}s stdout={self.out[-600:]!r} stderr={self.err[-400:]!r}"


def tool_args(ap):
    """The programs every hardening run drives, made absolute, and its mode;
    ap may add options of its own first."""
    ap.add_argument("hvcli")
    ap.add_argument("hvemu")
    ap.add_argument("seed_session")
    ap.add_argument("--mode", choices=["quick", "full"], default="quick")
    args = ap.parse_args()
    args.hvcli, args.hvemu, args.seed_session = (os.path.abspath(p) for p in (args.hvcli, args.hvemu, args.seed_session))
    return args


def snapshot(top, skip=()):
    """Relative path -> (size, mtime) of every file under top, skipping folders in skip."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(top):
        rel = os.path.relpath(dirpath, top)
        dirnames[:] = [d for d in dirnames if os.path.normpath(os.path.join(rel, d)) not in skip]
        for f in filenames:
            p = os.path.join(dirpath, f)
            st = os.lstat(p)
            seen[os.path.normpath(os.path.join(rel, f))] = (st.st_size, st.st_mtime_ns)
        for d in dirnames:
            seen[os.path.normpath(os.path.join(rel, d)) + "/"] = (0, 0)
    return seen


def secrets_in(text, secrets):
    """The secrets (at least 8 characters long) that appear in text."""
    return [s for s in secrets if s and len(s) >= 8 and s in text]
