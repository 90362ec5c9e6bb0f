"""The program a test file drives: the Linux hvcli, or hvcli.exe under wine.

Each test file takes the program's path as its first argument. A path that
ends in ".exe" is run under wine (scripts/test-windows sets WINEPREFIX and
HV_WINE_RUN, the path of hvwinrun.exe), through a small wrapper script, so the
tests call it exactly as they call the Linux binary:

- HOME, LOCALAPPDATA and TMPDIR of the run become USERPROFILE, LOCALAPPDATA and
  TEMP/TMP on the Windows side (wine would put its prefix's folders there); a
  LOCALAPPDATA missing from the run's environment is missing there too;
- the browser named by BROWSER is what wine's xdg-open reaches when the
  program opens a URL.

Local paths in the Windows build's output carry "\\" (and a drive for absolute
ones); `local_paths` turns them into the Linux form before outputs are
compared. Cases that cannot pass under wine are skipped by name with
`not_under_wine(reason)`; the README's Windows section lists them.
"""
import atexit
import functools
import hashlib
import os
import re
import shlex
import shutil
import ssl
import subprocess
import tempfile
import unittest

WINE = False


def windows_path(path):
    """The wine name of a Unix path: drive Z: is the Unix root in every prefix wineboot makes."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def program(path):
    """The command to run for the program at path: itself, or a wrapper that
    runs it under wine."""
    global WINE
    path = os.path.abspath(path)
    if not path.lower().endswith(".exe"):
        return path
    WINE = True
    run = os.environ.get("HV_WINE_RUN")
    if not run or not os.environ.get("WINEPREFIX"):
        raise SystemExit("%s: a Windows program needs WINEPREFIX and HV_WINE_RUN (scripts/test-windows sets them)"
                         % path)
    where = tempfile.mkdtemp(prefix="hv-wine-run-")
    atexit.register(shutil.rmtree, where, True)
    stubs = os.path.join(where, "bin")
    os.makedirs(stubs)
    # Wine opens URLs and files with xdg-open from PATH: a URL goes to the
    # browser of the run, anything else to the next xdg-open on PATH.
    with open(os.path.join(stubs, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\ncase "$1" in http://*|https://*) exec "$HV_WINE_BROWSER" "$@" ;; esac\n'
                'PATH=${PATH#%s:} exec xdg-open "$@"\n' % stubs)
    os.chmod(os.path.join(stubs, "xdg-open"), 0o755)
    wrapper = os.path.join(where, os.path.basename(path)[:-4])
    with open(wrapper, "w") as f:
        f.write("""#!/bin/sh
win() { [ -n "$1" ] && printf 'Z:%%s' "$1" | tr / '\\\\'; }
[ -n "${HOME+set}" ] && export HVWIN_USERPROFILE="$(win "$HOME")"
if [ -n "${LOCALAPPDATA+set}" ]; then export HVWIN_LOCALAPPDATA="$(win "$LOCALAPPDATA")"; else export HVWIN_UNSET=LOCALAPPDATA; fi
if [ -n "${TMPDIR:-}" ]; then export HVWIN_TEMP="$(win "$TMPDIR")" HVWIN_TMP="$(win "$TMPDIR")"; fi
if [ -n "${BROWSER:-}" ]; then export HV_WINE_BROWSER="$BROWSER" PATH=%(stubs)s:$PATH; unset BROWSER; fi
# Wine's own Unix side keeps the home and temp folder of the test run: it
# writes there (desktop menus, its server's lock), not into the program's.
export HOME=%(home)s
%(tmp)s
# The prefix of the run, for callers that pass an environment of their own
# (a shell that the completion test starts clean).
%(wine)s
exec wine %(run)s %(exe)s "$@"
""" % {"wine": "\n".join('[ -n "${%s+set}" ] || export %s=%s' % (k, k, shlex.quote(os.environ[k]))
                         for k in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "WINEARCH") if k in os.environ),
       "stubs": shlex.quote(stubs), "run": shlex.quote(run), "exe": shlex.quote(windows_path(path)),
       "home": shlex.quote(os.environ.get("HOME", "/")),
       "tmp": "export TMPDIR=" + shlex.quote(os.environ["TMPDIR"]) if os.environ.get("TMPDIR") else "unset TMPDIR"})
    os.chmod(wrapper, 0o755)
    return wrapper


DRIVE_Z = re.compile(r"\bZ:\\")


def local_paths(text):
    """Output of the program in the Linux form: under wine, local paths with
    "/" (and Z:\\ as the Unix root); unchanged for the Linux build."""
    if not WINE:
        return text
    return DRIVE_Z.sub("/", text).replace("\\", "/")


ROOTS_KEY = r"HKCU\Software\Microsoft\SystemCertificates\Root\Certificates"


def windows_trust(action, ca_pem):
    """Adds ("add") a CA to the trusted roots of the wine prefix's user, with
    hvwintrust.exe (HV_WINE_TRUST), or takes it out ("remove")."""
    with open(ca_pem) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    if action == "add":
        tool = os.environ.get("HV_WINE_TRUST")
        if not tool:
            raise RuntimeError("HV_WINE_TRUST is not set: it names hvwintrust.exe (scripts/test-windows builds it)")
        path = ca_pem + ".der"
        with open(path, "wb") as out:
            out.write(der)
        command = ["wine", tool, windows_path(path)]
    else:
        # Wine keeps each certificate of the store under its SHA-1 in capitals.
        command = ["wine", "reg", "delete", ROOTS_KEY + "\\" + hashlib.sha1(der).hexdigest().upper(), "/f"]
    r = subprocess.run(command, capture_output=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError("%s (status %d): %s" % (" ".join(command), r.returncode,
                                                    (r.stdout + r.stderr).decode("utf-8", "replace").strip()))


def not_under_wine(reason):
    """Skips a case in the run against hvcli.exe, giving the reason (decided
    when the case runs: the program is known only once the arguments are read)."""
    def decorate(case):
        @functools.wraps(case)
        def run(self, *args, **kwargs):
            if WINE:
                raise unittest.SkipTest("not under wine: " + reason)
            return case(self, *args, **kwargs)
        return run
    return decorate


def only_under_wine(reason):
    """A case for the Windows build alone, skipped for the Linux one."""
    def decorate(case):
        @functools.wraps(case)
        def run(self, *args, **kwargs):
            if not WINE:
                raise unittest.SkipTest("Windows build only: " + reason)
            return case(self, *args, **kwargs)
        return run
    return decorate
