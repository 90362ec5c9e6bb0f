#!/usr/bin/env python3
"""hvcli.exe under wine against the Linux hvemu on loopback.

Each command runs twice on the same emulator state: once as hvcli.exe under
wine, once as the Linux hvcli. Their standard output must be the same, byte for
byte (emoji and line ends included) once the local paths of each side are named
alike; no line of hvcli.exe ends in CR LF. On top of that the run checks where
the Windows build keeps its files: the session file in the wine profile folder,
encrypted under the key bound to the prefix's MachineGuid and refused under
another one, and the log under LOCALAPPDATA.

Needs WINEPREFIX to name a prefix made by wineboot (scripts/test-windows does).
The last line is "e2e: N checks passed"; any failure ends the run with status 1.
"""
import argparse
import datetime
import filecmp
import hashlib
import hmac
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

APP_ID = b"hvcli"  # the five-character application identifier of the key derivation
CRYPTO_KEY = r"HKLM\SOFTWARE\Microsoft\Cryptography"
NOT_BUILT = "not available yet"

checks = 0


def fail(msg):
    print(f"e2e: FAILED: {msg}", flush=True)
    sys.exit(1)


def check(cond, msg):
    global checks
    if not cond:
        fail(msg)
    checks += 1


def expect_equal(got, want, what):
    if got != want:
        print(f"--- {what}: expected ---\n{want}\n--- got ---\n{got}\n---", flush=True)
    check(got == want, what)


class Env:
    def __init__(self, args):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="hvcli-wine-e2e.")
        self.prefix = os.environ.get("WINEPREFIX") or fail("WINEPREFIX is not set")
        # Wine hands URLs to xdg-open: a stand-in that follows the redirect comes first on PATH.
        stubs = os.path.join(self.tmp, "bin")
        os.makedirs(stubs)
        shutil.copy(args.browser, os.path.join(stubs, "xdg-open"))
        os.chmod(os.path.join(stubs, "xdg-open"), 0o755)
        self.linux_home = os.path.join(self.tmp, "linux-home")
        os.makedirs(self.linux_home)
        self.root = os.path.join(self.tmp, "account")
        for d in ("Documents", "Photos"):
            os.makedirs(os.path.join(self.root, d))
        with open(os.path.join(self.root, "Documents", "notes 📝.txt"), "w", encoding="utf-8") as f:
            f.write("Grüße aus Wine ✅\nsecond line\n")
        self.emu = subprocess.Popen([args.hvemu, "--root", self.root, "--port", "0"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.origin = self.emu.stdout.readline().strip()
        if not self.origin.startswith("http://127.0.0.1:"):
            fail(f"hvemu did not start (first line: {self.origin!r})")
        base = dict(os.environ)
        base["PATH"] = stubs + os.pathsep + base.get("PATH", "")
        base["HALVORA_ID_SERVER_URL"] = self.origin
        base["HALVORA_TRANSFERS"] = "1"  # one file at a time: the two sides' outputs are compared line by line
        for v in ("HALVORA_CLIENT_ID", "HALVORA_CLIENT_SECRET", "LOCALAPPDATA", "USERPROFILE", "BROWSER"):
            base.pop(v, None)
        # The road to hvemu is direct unless a step sets a proxy itself.
        for v in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                  "no_proxy", "NO_PROXY"):
            base.pop(v, None)
        self.win_env = dict(base)
        self.win_env.update(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.linux_env = dict(base)
        self.linux_env.update(HOME=self.linux_home, BROWSER=args.browser,
                              XDG_STATE_HOME=os.path.join(self.linux_home, "state"))
        self.profile = self.unix_path(self.wine_echo("%USERPROFILE%"))
        self.localappdata = self.unix_path(self.wine_echo("%LOCALAPPDATA%"))

    def close(self):
        self.emu.terminate()
        try:
            self.emu.wait(timeout=10)
        except subprocess.TimeoutExpired:
            # A request held back by a fault can keep it from stopping.
            self.emu.kill()
            self.emu.wait(timeout=10)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def wine_echo(self, text):
        r = subprocess.run(["wine", "cmd", "/c", "echo", text], env=self.win_env,
                           capture_output=True, text=True, timeout=120)
        out = r.stdout.strip()
        if r.returncode != 0 or not out or "%" in out:
            fail(f"wine could not expand {text} (status {r.returncode}, output {out!r})")
        return out

    def winepath(self, flag, path):
        r = subprocess.run(["winepath", flag, path], env=self.win_env,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0 or not r.stdout.strip():
            fail(f"winepath {flag} {path} failed")
        return r.stdout.strip()

    def unix_path(self, win_path):
        return self.winepath("-u", win_path)

    def windows_path(self, unix_path):
        return self.winepath("-w", unix_path)

    def run_win(self, *args, stdin="", cwd=None):
        try:
            r = subprocess.run(["wine", self.args.hvcli_exe, *args], env=self.win_env, input=stdin.encode(),
                               capture_output=True, timeout=180, cwd=cwd)
        except subprocess.TimeoutExpired:
            fail(f"hvcli.exe {' '.join(args)} did not finish under wine in 180 s")
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def run_linux(self, *args, stdin="", cwd=None):
        r = subprocess.run([self.args.linux_hvcli, *args], env=self.linux_env, input=stdin.encode(),
                           capture_output=True, timeout=180, cwd=cwd)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def guid(self):
        r = subprocess.run(["wine", "reg", "query", CRYPTO_KEY, "/v", "MachineGuid"], env=self.win_env,
                           capture_output=True, text=True, timeout=60)
        m = re.search(r"MachineGuid\s+REG_SZ\s+(\S+)", r.stdout)
        if not m:
            fail(f"no MachineGuid in the prefix's registry: {r.stdout!r}")
        return m.group(1)

    def set_guid(self, value):
        r = subprocess.run(["wine", "reg", "add", CRYPTO_KEY, "/v", "MachineGuid", "/t", "REG_SZ",
                            "/d", value, "/f"], env=self.win_env, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            fail(f"wine reg add MachineGuid failed: {r.stdout} {r.stderr}")
        if self.guid() != value:
            fail("MachineGuid did not change")


def session_key(machine_guid):
    binding = hmac.new(machine_guid.encode(), APP_ID, hashlib.sha256).hexdigest()
    return hashlib.sha256(binding.encode()).digest()


def decrypt(path, key):
    data = open(path, "rb").read()
    return AESGCM(key).decrypt(data[:12], data[12:], None)


# What may differ between the two sides and is not a fault: the authorization
# URL carries fresh random values; local paths are each side's own.
def normalise(text, paths=()):
    text = re.sub(r"(state|code_challenge)=[A-Za-z0-9_\-]+", r"\1=RANDOM", text)
    for p, name in paths:
        text = text.replace(p, name)
    return text


def same_output(env, what, args, win_paths=(), linux_paths=(), expect_status=0, must_contain=(),
                local_seps=False, strict=False):
    """local_seps: the output names local paths that the program built itself,
    which take the system's separator (a backslash on Windows). strict: no CR
    anywhere in either stream, and standard error the same as well."""
    ws, wout, werr = env.run_win(*args[0])
    ls, lout, lerr = env.run_linux(*args[1])
    if strict:
        check("\r" not in wout and "\r" not in werr,
              f"{what}: no CR in the output of hvcli.exe (stdout {wout[:200]!r}, stderr {werr[:200]!r})")
        expect_equal(normalise(werr, win_paths), normalise(lerr, linux_paths),
                     f"{what}: hvcli.exe standard error equals the Linux one")
    if ws != ls:
        print(f"stdout: {wout}\nstderr: {werr}")
    check(ws == ls, f"{what}: hvcli.exe exit status {ws}, the Linux one {ls}")
    if expect_status is not None:
        check(ws == expect_status, f"{what}: exit status {ws}, expected {expect_status}")
    w = normalise(wout, win_paths)
    if local_seps:
        w = re.sub(r"LOCAL[^\n]*", lambda m: m.group(0).replace("\\", "/"), w)
    expect_equal(w, normalise(lout, linux_paths), f"{what}: hvcli.exe output equals the Linux output")
    for s in must_contain:
        check(s in w, f"{what}: output holds {s!r}")
    return w


def both(*a):
    return (list(a), list(a))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hvcli-exe", required=True)
    ap.add_argument("--linux-hvcli", required=True)
    ap.add_argument("--hvemu", required=True)
    ap.add_argument("--browser", required=True)
    args = ap.parse_args()
    env = Env(args)
    try:
        run(env)
    finally:
        env.close()
    print(f"e2e: {checks} checks passed", flush=True)


def run(env):
    session = os.path.join(env.profile, ".halvora_session.bin")
    today = datetime.date.today().strftime("%Y-%m-%d")
    log = os.path.join(env.localappdata, "hvcli", "Logs", f"hvcli_{today}.log")
    api = env.origin + "/api/v4.3"

    same_output(env, "--version", both("--version"), must_contain=["hvcli version 0.9.0\n"])

    # Sign-in through the stand-in browser: the session lands in the profile folder.
    same_output(env, "login", both("login"), must_contain=[f"✅ Login successful! Connected to: {api}\n"])
    check(os.path.isfile(session), f"session file at {session}")
    guid = env.guid()
    plain = json.loads(decrypt(session, session_key(guid)))
    check(plain.get("apiUrl") == api, "session file decrypts under the MachineGuid key and names the API")
    check(os.path.getsize(session) == len(json.dumps(plain, separators=(",", ":"), ensure_ascii=False).encode()) + 28,
          "session file is the JSON text plus 28 bytes")
    _, out, _ = env.run_win("login")
    expect_equal(normalise(out), f"✅ You are already logged in to: {api}\n", "second login keeps the session")

    # Under another machine id the file is refused: the login starts afresh.
    env.set_guid(str(uuid.uuid4()))
    _, out, _ = env.run_win("login")
    check("👉 Please open this URL to log in:" in out and "already logged in" not in out,
          "a session file from another MachineGuid is refused (login starts over)")
    env.set_guid(guid)
    _, out, _ = env.run_win("login")
    check("already logged in" not in out, "the session written under the other MachineGuid is refused back home")
    _, out, _ = env.run_win("login")
    expect_equal(normalise(out), f"✅ You are already logged in to: {api}\n", "logged in again on the original machine id")

    same_output(env, "ls /", both("ls", "/"))
    same_output(env, "ls /Documents", both("ls", "/Documents"), must_contain=["notes 📝.txt "])
    same_output(env, "cat", both("cat", "/Documents/notes 📝.txt"))
    same_output(env, "df", both("df"))
    same_output(env, "du", both("du", "/Documents"))
    same_output(env, "ls of a missing folder", both("ls", "/Nowhere"), expect_status=None,
                must_contain=["❌ Could not find folder.\n"])

    file_manager(env)
    line_ends(env)
    completion_in_bash(env)
    transfers(env)
    times_and_paths(env)
    system_proxy(env)
    interrupt(env)

    # The log of the Windows runs lands under LOCALAPPDATA.
    check(os.path.isfile(log), f"log file at {log}")
    text = open(log, encoding="utf-8").read()
    check('msg="Command started" command="hvcli ls" args=[/Documents] version=0.9.0' in text,
          "log records the commands with their arguments")

    same_output(env, "logout", both("logout"),
                must_contain=["👋 Logging out...\n   Revoking server session... Done.\n✅ Successfully logged out.\n"])
    check(not os.path.exists(session), "logout removes the session file")


def line_ends(env):
    """Every stream of hvcli.exe, through a pipe, carries the Linux build's bytes:
    lines end in LF alone."""
    cases = [
        ("--version", ["--version"], 0),
        ("a command-line error", ["ls", "a", "b"], 1),
        ("completion bash", ["completion", "bash"], 0),
        ("completion zsh", ["completion", "zsh"], 0),
        ("completion fish", ["completion", "fish"], 0),
        ("completion powershell", ["completion", "powershell"], 0),
        ("__complete ls /", ["__complete", "ls", "/"], 0),
        ("ls /Documents", ["ls", "/Documents"], 0),
        ("a failure", ["cat", "/Documents/none.txt"], 1),
    ]
    for what, args, status in cases:
        same_output(env, f"line ends of {what}", both(*args), expect_status=status, strict=True)
    # A folder holding a copy of the remote file, its time kept: one OK row.
    cmp = os.path.join(env.tmp, "cmp")
    os.makedirs(cmp)
    shutil.copy2(os.path.join(env.root, "Documents", "notes 📝.txt"), cmp)
    wcmp = env.windows_path(cmp)
    out = same_output(env, "line ends of diff", (["diff", wcmp, "/Documents"], ["diff", cmp, "/Documents"]),
                      [(wcmp, "LOCAL")], [(cmp, "LOCAL")], strict=True)
    check("✅ OK" in out, "diff of a copy with its time kept says OK")


def completion_in_bash(env):
    """The bash script that hvcli.exe writes, sourced in Linux bash with `hvcli`
    on PATH running the .exe under wine, completes commands and remote paths."""
    bindir = os.path.join(env.tmp, "wine-hvcli-bin")
    os.makedirs(bindir)
    wrapper = os.path.join(bindir, "hvcli")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec wine {shlex.quote(env.args.hvcli_exe)} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    code, script, _ = env.run_win("completion", "bash")
    check(code == 0, "hvcli.exe completion bash")
    path = os.path.join(env.tmp, "hvcli.bash")
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(script)

    def complete(*words):
        words = ["hvcli", *words]
        line = " ".join(words)
        prog = (f"source {shlex.quote(path)} || exit 3\n"
                f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)}); COMP_CWORD={len(words) - 1}\n"
                f"COMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}\n"
                "_hvcli_complete; printf '%s\\n' \"${COMPREPLY[@]}\"\n")
        e = dict(env.win_env)
        e["PATH"] = bindir + os.pathsep + e["PATH"]
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", prog], env=e, capture_output=True,
                           text=True, timeout=120)
        check(r.returncode == 0 and "command not found" not in r.stderr,
              f"bash sources the script of hvcli.exe (status {r.returncode}, {r.stderr[:300]!r})")
        return r.stdout.splitlines()

    got = complete("comp")
    expect_equal(got, ["completion"], "bash completes a command through hvcli.exe")
    got = complete("ls", "/Do")
    expect_equal(got, ["/Documents/"], "bash completes a remote path through hvcli.exe")


def times_and_paths(env):
    """File times to the 100 ns, and local paths in one form."""
    folder = os.path.join(env.tmp, "times")
    os.makedirs(folder)
    src = os.path.join(folder, "t.txt")
    with open(src, "w") as f:
        f.write("timed\n")
    local_ns = int(datetime.datetime(2023, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc).timestamp()) * 10**9 \
        + 123_456_700
    os.utime(src, ns=(local_ns, local_ns))
    os.makedirs(os.path.join(env.root, "Times"))
    emu_admin(env, "DELETE", "/_emu/journal")
    code, out, err = env.run_win("put", env.windows_path(src), "/Times")
    check(code == 0, f"put of a timed file ({out} {err})")
    starts = [e for e in emu_admin(env, "GET", "/_emu/journal")
              if e["method"] == "POST" and e["path"].endswith("/upload/resumable")]
    body = json.loads(starts[0]["body"]) if starts and starts[0].get("body") else {}
    expect_equal(body.get("modified"), "2023-05-06T07:08:09.123Z", "hvcli.exe sends the time with its milliseconds")
    # The remote time 1.9 s later: the same as far as diff goes, on both builds.
    remote = os.path.join(env.root, "Times", "t.txt")
    os.utime(remote, ns=(local_ns + 1_900_000_000, local_ns + 1_900_000_000))
    wfolder = env.windows_path(folder)
    out = same_output(env, "diff of times 1.9 s apart", (["diff", wfolder, "/Times"], ["diff", folder, "/Times"]),
                      [(wfolder, "LOCAL")], [(folder, "LOCAL")])
    check("✅ OK" in out and "TIME" not in out, "diff of times 1.9 s apart says OK under wine")

    # A destination typed with '/' is shown with the system's separator throughout.
    work = os.path.join(env.tmp, "typed")
    os.makedirs(work)
    code, out, err = env.run_win("get", "/Times", "out/deep/er", cwd=work)
    check(code == 0, f"get into a folder typed with slashes ({out} {err})")
    check("out/deep" not in out and "'out\\deep\\er'" in out and "out\\deep\\er\\Times" in out,
          f"local paths in one form, the system's own: {out!r}")
    check(os.path.isfile(os.path.join(work, "out", "deep", "er", "Times", "t.txt")), "the typed folder was used")


# The current user's Internet settings as Windows keeps them: a header (magic
# 0x46, a counter, the flags), then the proxy, the bypass list and the PAC URL,
# each a length and its bytes.
CONNECTIONS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
PROXY_TYPE_PROXY = 2


def set_system_proxy(env, proxy, bypass=""):
    blob = b"".join([(0x46).to_bytes(4, "little"), (1).to_bytes(4, "little"),
                     PROXY_TYPE_PROXY.to_bytes(4, "little")])
    for text in (proxy.encode(), bypass.encode(), b""):
        blob += len(text).to_bytes(4, "little") + text
    r = subprocess.run(["wine", "reg", "add", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
                        "/d", blob.hex(), "/f"], env=env.win_env, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        fail(f"wine reg add DefaultConnectionSettings failed: {r.stdout} {r.stderr}")


def clear_system_proxy(env):
    subprocess.run(["wine", "reg", "delete", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/f"],
                   env=env.win_env, capture_output=True, timeout=60)


def system_proxy(env):
    """With no proxy variable set, hvcli.exe takes the proxy of the user's
    Internet settings (in wine's registry): tinyproxy's log shows its requests."""
    if not shutil.which("tinyproxy"):
        fail("tinyproxy is missing (scripts/bootstrap installs it)")
    d = os.path.join(env.tmp, "proxy")
    os.makedirs(d)
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    log = os.path.join(d, "tinyproxy.log")
    conf = os.path.join(d, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                f"LogFile \"{log}\"\nLogLevel Info\nDisableViaHeader Yes\n")
    proxy = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def requests():
        try:
            with open(log, errors="replace") as f:
                return re.findall(r"Request \(file descriptor \d+\): (\S+ \S+)", f.read())
        except FileNotFoundError:
            return []

    try:
        wait_until(lambda: os.path.exists(log) and "listening on" in open(log, errors="replace").read(), 10) \
            or fail("tinyproxy did not start")
        set_system_proxy(env, f"127.0.0.1:{port}")
        # Signing out and in again: the revocation and the token request go through the proxy as well.
        code, out, _ = env.run_win("logout")
        check(code == 0 and "   Revoking server session... Done.\n" in out
              and any(r.startswith("POST " + env.origin + "/identity/core/connect/revocation") for r in requests()),
              f"logout through the system proxy ({out}; the proxy saw {requests()})")
        code, out, _ = env.run_win("login")
        check(code == 0 and "✅ Login successful!" in out, f"login through the system proxy ({out})")
        check(any(r.startswith("POST " + env.origin + "/identity/core/connect/token") for r in requests()),
              f"the system proxy's log shows the login's token request: {requests()}")
        code, out, _ = env.run_win("ls", "/Documents")
        check(code == 0 and "notes 📝.txt" in out, f"ls through the system proxy ({out})")
        check(any(r.startswith("GET " + env.origin + "/api/v4.3/") for r in requests()),
              f"the system proxy's log shows the ls requests: {requests()}")
        src = os.path.join(d, "via-proxy.txt")
        with open(src, "w") as f:
            f.write("through the system proxy\n")
        os.makedirs(os.path.join(env.root, "Proxied"))
        code, out, _ = env.run_win("put", env.windows_path(src), "/Proxied")
        check(code == 0 and any(r.startswith("PUT " + env.origin + "/api/v4.3/upload/resumable") for r in requests()),
              f"put through the system proxy ({out})")
        down = os.path.join(d, "down")
        code, out, _ = env.run_win("get", "/Proxied/via-proxy.txt", env.windows_path(down))
        check(code == 0 and filecmp.cmp(src, os.path.join(down, "via-proxy.txt"), shallow=False),
              f"get through the system proxy ({out})")
        # The bypass list of the setting sends the host direct.
        set_system_proxy(env, f"127.0.0.1:{port}", "127.0.0.1;<local>")
        before = len(requests())
        code, out, _ = env.run_win("ls", "/Documents")
        check(code == 0 and len(requests()) == before, "a host on the bypass list goes direct")
        # A proxy variable takes precedence over the system setting.
        set_system_proxy(env, "127.0.0.1:9")
        env.win_env["HTTP_PROXY"] = f"http://127.0.0.1:{port}"
        try:
            code, out, _ = env.run_win("ls", "/Documents")
        finally:
            del env.win_env["HTTP_PROXY"]
        check(code == 0 and len(requests()) > before, "HTTP_PROXY wins over the system setting under wine")
    finally:
        clear_system_proxy(env)
        proxy.terminate()
        proxy.wait(timeout=10)


class Tmux:
    """One program in a detached tmux window of its own server."""

    def __init__(self, name):
        if not shutil.which("tmux"):
            fail("tmux is missing (scripts/bootstrap installs it)")
        self.sock = f"hv{name}{os.getpid()}"

    def __call__(self, *a):
        return subprocess.run(["tmux", "-L", self.sock, "-f", "/dev/null", *a], capture_output=True,
                              text=True, timeout=30).stdout

    def start(self, cmd):
        self("new-session", "-d", "-s", "t", "-x", "100", "-y", "30", cmd)

    def screen(self):
        return self("capture-pane", "-p", "-t", "t")

    def keys(self, *keys):
        for k in keys:
            self("send-keys", "-t", "t", k)

    def close(self):
        self("kill-server")

    def wait_shown(self, texts, what, seconds=30):
        """Waits until each text has shown in some capture; a pair (a, b) shows
        when one line holds both. Returns the last capture."""
        missing = set(texts)
        screen = ""

        def all_shown():
            nonlocal missing, screen
            screen = self.screen()
            missing = {t for t in missing if not shown(t, screen)}
            return not missing

        if not wait_until(all_shown, seconds):
            print(screen)
            fail(f"timed out waiting for {what} (never shown: {sorted(missing)})")
        return screen


def shown(text, screen):
    # Wine's console may break a line in two: a text may run on into the next
    # line, and a pair may span one line and the next.
    if isinstance(text, tuple):
        lines = screen.splitlines()
        spans = lines + [a + b for a, b in zip(lines, lines[1:])]
        return any(text[0] in l and text[1] in l for l in spans)
    return text in screen or text in screen.replace("\n", "")


def wait_until(pred, seconds):
    until = time.time() + seconds
    while not pred():
        if time.time() >= until:
            return False
        time.sleep(0.25)
    return True


def wine_command(env, *args):
    """A shell command line that runs hvcli.exe under wine with the run's environment."""
    envs = " ".join(f"{k}={shlex.quote(env.win_env[k])}" for k in
                    ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "HALVORA_ID_SERVER_URL"))
    return f"env TERM=xterm-256color {envs} wine {shlex.quote(env.args.hvcli_exe)} " + \
        " ".join(shlex.quote(a) for a in args)


def emu_admin(env, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(env.origin + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        text = r.read()
    return json.loads(text) if text else None


def upload_chunks(env):
    """The chunk requests in hvemu's journal, each with its Content-Range."""
    return [e["headers"].get("Content-Range", "") for e in emu_admin(env, "GET", "/_emu/journal")
            if e["method"] == "PUT" and e["path"].endswith("/upload/resumable")]


def interrupt(env):
    """Ctrl+C in the console during an upload: the transfer stops cleanly with
    its resume state kept, and the next put sends only what is missing."""
    folder = os.path.join(env.tmp, "cut")
    os.makedirs(folder)
    src = os.path.join(folder, "big.bin")
    data = os.urandom(12 * 1024 * 1024)  # three chunks
    with open(src, "wb") as f:
        f.write(data)
    state = os.path.join(folder, ".big.bin.hvupload")
    os.makedirs(os.path.join(env.root, "Cut"))
    wsrc = env.windows_path(src)
    # The second chunk is held back long enough for the key to land in it.
    emu_admin(env, "POST", "/_emu/faults",
              {"method": "PUT", "path": "/api/v4.3/upload/resumable*", "nth": 2, "delayMs": 60000})
    emu_admin(env, "DELETE", "/_emu/journal")
    t = Tmux("cut")
    t.start(wine_command(env, "put", wsrc, "/Cut") + "; echo EXITED:$?; sleep 60")
    try:
        # hvemu journals a request as it arrives: the second chunk's entry means
        # the first one is in and the second is on its way, held.
        wait_until(lambda: len(upload_chunks(env)) >= 2, 60)
        time.sleep(1)
        t.keys("C-c")
        screen = t.wait_shown(["EXITED:"], "Ctrl+C to end hvcli.exe put under wine", seconds=20)
        check(True, "Ctrl+C ends a put under wine while a chunk is on its way")
        check("EXITED:0" not in screen, "a put stopped by Ctrl+C does not report success")
    finally:
        t.close()
    check(os.path.exists(state), "the stopped put keeps its resume state")
    emu_admin(env, "DELETE", "/_emu/faults")
    emu_admin(env, "DELETE", "/_emu/journal")
    code, out, err = env.run_win("put", wsrc, "/Cut")
    check(code == 0, f"the next put completes (status {code}; {out} {err})")
    dest = os.path.join(env.root, "Cut", "big.bin")
    check(os.path.exists(dest) and open(dest, "rb").read() == data, "the resumed upload is identical")
    check(not os.path.exists(state), "no resume state after the resumed put")
    ranges = [re.fullmatch(r"bytes (\d+)-(\d+)/\d+", cr) for cr in upload_chunks(env)]
    starts = [int(m.group(1)) for m in ranges if m]
    check(starts and starts[0] >= 5 * 1024 * 1024,
          f"the resumed put does not send the first chunk again (it sent from {starts})")


def file_manager(env):
    """hvTUI in wine's console inside tmux: start, draw, move, quit.

    Wine's console re-renders the screen itself and garbles it: emoji come out
    as replacement characters and cells land out of place, differently from
    run to run. So each expected text only has to show up in some capture,
    not all in one; the drawing proper is pinned by the view tests.
    """
    tmux = Tmux("wine")

    tmux.start(wine_command(env, "tui") + "; echo EXITED:$?; sleep 60")
    try:
        # The remote root as the service holds it; the cursor starts on the
        # first entry. The item count in the status bar says the listing came.
        names = sorted((n for n in os.listdir(env.root) if not n.startswith(".")), key=str.lower)
        # Wine's console may drop any one row of a frame, so one root folder's
        # name is enough to show the entries were drawn.
        tmux.wait_shown(["Remote:/", "Local:C:", f"Remote:/: {len(names)} items"],
                        "the file manager to draw both panes", seconds=60)
        wait_until(lambda: any(shown(n, tmux.screen()) for n in names), 30) or \
            fail(f"timed out waiting for a remote root folder ({names}) on the screen")
        check(True, "file manager starts under wine and draws both panes")
        tmux.keys("Tab", "Down")
        # The status bar names the pane's folder, its sort order and the cursor's entry.
        tmux.wait_shown([("(Sort:", names[1])], f"the cursor on {names[1]} in the status bar")
        check(True, "cursor keys move the cursor under wine")
        # Wine's console hands a function key's sequence over only when more
        # input follows it: a space (which alone does nothing) pushes F10 through.
        tmux.keys("F10", "Space")
        s = tmux.wait_shown(["EXITED:"], "the program to end after F10")
        check("EXITED:0" in s, "F10 quits the file manager with status 0 under wine")
    finally:
        tmux.close()


def transfers(env):
    # put, get and diff: skipped only while the program itself says it lacks them.
    _, probe, _ = env.run_linux("diff", env.tmp, "/Documents")
    if NOT_BUILT in probe:
        print("e2e: NOTE: put/get/diff are not built yet; their steps are left out", flush=True)
        return
    local = {}
    for side in ("win", "linux"):
        d = os.path.join(env.tmp, f"up-{side}", "Bundle ✨")
        os.makedirs(os.path.join(d, "sub"))
        with open(os.path.join(d, "a.txt"), "w", encoding="utf-8") as f:
            f.write("alpha 🚀\n")
        with open(os.path.join(d, "sub", "b.bin"), "wb") as f:
            f.write(bytes(range(256)) * 41)
        local[side] = d
    wdir = env.windows_path(local["win"])
    paths_w = [(wdir, "LOCAL")]
    paths_l = [(local["linux"], "LOCAL")]
    # Each side uploads into its own remote folder, named alike in the outputs.
    for side in ("WinUp", "LinuxUp"):
        os.makedirs(os.path.join(env.root, side))
    same_output(env, "put of a folder", (["put", wdir, "/WinUp"], ["put", local["linux"], "/LinuxUp"]),
                paths_w + [("/WinUp", "/UP")], paths_l + [("/LinuxUp", "/UP")])
    check(filecmp.cmp(os.path.join(local["win"], "sub", "b.bin"),
                      os.path.join(env.root, "WinUp", "Bundle ✨", "sub", "b.bin"), shallow=False),
          "put stored the bytes unchanged")
    same_output(env, "diff after put", (["diff", wdir, "/WinUp/Bundle ✨"], ["diff", local["linux"], "/LinuxUp/Bundle ✨"]),
                paths_w + [("/WinUp", "/UP")], paths_l + [("/LinuxUp", "/UP")])

    down = {s: os.path.join(env.tmp, f"down-{s}") for s in ("win", "linux")}
    for d in down.values():
        os.makedirs(d)
    wdown = env.windows_path(down["win"])
    same_output(env, "get of a folder", (["get", "/WinUp/Bundle ✨", wdown], ["get", "/LinuxUp/Bundle ✨", down["linux"]]),
                [(wdown, "LOCAL"), ("/WinUp", "/UP")], [(down["linux"], "LOCAL"), ("/LinuxUp", "/UP")],
                local_seps=True)
    cmp = filecmp.dircmp(local["win"], os.path.join(down["win"], "Bundle ✨"))
    check(not cmp.left_only and not cmp.right_only and not cmp.diff_files and not cmp.funny_files,
          "get brought the folder back byte for byte")
    for rel in ("a.txt", os.path.join("sub", "b.bin")):
        check(filecmp.cmp(os.path.join(local["win"], rel), os.path.join(down["win"], "Bundle ✨", rel), shallow=False),
              f"{rel} is the same after put and get")


if __name__ == "__main__":
    main()
