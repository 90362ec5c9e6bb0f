#!/usr/bin/env python3
"""The hvcli binary behind a real proxy (tinyproxy) and against real certificates.

tinyproxy runs on a loopback port with a configuration this test writes, in
front of hvemu; its own log shows which requests went through it. A test CA
made with the openssl tool signs hvemu's TLS certificates: one for 127.0.0.1
and one for another host name.

usage: network_test.py HVCLI HVEMU
HVCLI may be hvcli.exe, run under wine (see hvtarget.py).
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import hvtarget

HVCLI = HVEMU = None
TMP = None
# Variables of the machine running the tests that would change the road.
ROAD_VARS = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
             "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR")
PASSWORD = "s3cretPw42"  # tinyproxy takes letters and digits only


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(pred, seconds, what):
    until = time.time() + seconds
    while not pred():
        if time.time() > until:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


class Proxy:
    """tinyproxy on a loopback port; with a password when auth is given."""

    def __init__(self, name, auth=None):
        self.dir = os.path.join(TMP, name)
        os.makedirs(self.dir)
        self.port = free_port()
        self.log = os.path.join(self.dir, "tinyproxy.log")
        conf = os.path.join(self.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                    "LogFile \"%s\"\nLogLevel Info\nDisableViaHeader Yes\n" % (self.port, self.log))
            if auth:
                f.write("BasicAuth %s %s\n" % auth)
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: os.path.exists(self.log) and "listening on" in self.text(), 10, "tinyproxy")
        except RuntimeError:
            self.close()
            raise
        self.url = "http://127.0.0.1:%d" % self.port

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def requests(self):
        """The request lines tinyproxy logged, in order."""
        return re.findall(r"Request \(file descriptor \d+\): (\S+ \S+)", self.text())

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class Emu:
    def __init__(self, name, cert=None):
        self.root = os.path.join(TMP, name)
        for d in ("Docs", "Inbox"):
            os.makedirs(os.path.join(self.root, d))
        with open(os.path.join(self.root, "Docs", "hello.txt"), "w") as f:
            f.write("hello through the proxy\n")
        args = [HVEMU, "--root", self.root, "--port", "0"]
        if cert:
            args += ["--tls-cert", cert[0], "--tls-key", cert[1]]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.origin = self.proc.stdout.readline().strip()
        if not self.origin.startswith("http"):
            self.close()
            raise RuntimeError("hvemu did not start")
        self.port = int(self.origin.rsplit(":", 1)[1])

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def make_certificates(d):
    """A test CA, and two server certificates it signs: one for 127.0.0.1, one
    for another host name."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=hvcli test CA")
    # The address in DNS form as well: Wine's name check (for hvcli.exe) reads DNS entries only.
    for name, san in (("good", "IP:127.0.0.1,DNS:127.0.0.1"), ("other", "DNS:other.test")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + san.split(",")[0].split(":", 1)[1])
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
    return {n: (os.path.join(d, n + ".pem"), os.path.join(d, n + ".key")) for n in ("good", "other")}, \
        os.path.join(d, "ca.pem")


class Box:
    """A scratch home for hvcli with a clean road: no proxy or CA variable of
    the machine gets in."""

    def __init__(self, name, emu):
        self.root = os.path.join(TMP, "box-" + name)
        self.home = os.path.join(self.root, "home")
        self.cwd = os.path.join(self.root, "work")
        for d in (self.home, self.cwd):
            os.makedirs(d)
        # A stand-in browser that follows the authorization redirect; it trusts
        # any certificate, as it stands for the user's browser, not for us.
        browser = os.path.join(self.root, "browser.sh")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\nloc=$(curl -sk --noproxy '*' -o /dev/null -w '%{redirect_url}' --max-time 10 \"$1\")"
                    " || exit 1\n[ -n \"$loc\" ] || exit 1\n"
                    "( curl -sk --noproxy '*' -o /dev/null --max-time 30 \"$loc\" & ) >/dev/null 2>&1\n")
        os.chmod(browser, 0o755)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("HALVORA_") and k not in ROAD_VARS}
        self.env.update(HOME=self.home, LOCALAPPDATA=os.path.join(self.root, "lad"), TZ="UTC",
                        XDG_STATE_HOME=os.path.join(self.root, "state"), HALVORA_ID_SERVER_URL=emu.origin,
                        BROWSER=browser, HALVORA_RETRIES="0")  # each failure shows at once, without retry notices

    def run(self, *args, env=None):
        e = dict(self.env)
        e.update(env or {})
        p = subprocess.run([HVCLI, *args], cwd=self.cwd, env=e, capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def login(self, env=None):
        # The callback port may be held for a moment by another test's program.
        until = time.time() + 90
        while True:
            r = self.run("login", env=env)
            if r[0] == 0 or "8080" not in r[2] or time.time() > until:
                return r
            time.sleep(1)

    def log_text(self):
        out = ""
        for base, _, files in os.walk(self.root):
            for n in files:
                if n.endswith(".log"):
                    with open(os.path.join(base, n), errors="replace") as f:
                        out += f.read()
        return out


class Proxies(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.emu = Emu("proxied")
        cls.proxy = Proxy("open-proxy")
        cls.box = Box("proxies", cls.emu)
        # Upper-case HTTP_PROXY alone: libcurl on its own would ignore it.
        cls.via = {"HTTP_PROXY": cls.proxy.url}
        cls.login = cls.box.login(env=cls.via)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.emu.close()

    def through_proxy(self, *args, env=None):
        before = len(self.proxy.requests())
        r = self.box.run(*args, env=env or self.via)
        return r, self.proxy.requests()[before:]

    def test_login_ls_put_get_go_through_the_proxy(self):
        status, out, err = self.login
        self.assertEqual(status, 0, out + err)
        self.assertIn("✅ Login successful!", out)
        self.assertTrue(any("/identity/core/connect/token" in r for r in self.proxy.requests()),
                        self.proxy.requests())
        base = self.emu.origin
        (status, out, err), seen = self.through_proxy("ls", "/Docs")
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("hello.txt", out)
        self.assertTrue(seen and all(r.split(" ", 1)[1].startswith(base + "/") for r in seen), seen)

        src = os.path.join(self.box.cwd, "up.txt")
        with open(src, "w") as f:
            f.write("uploaded through the proxy\n")
        (status, out, err), seen = self.through_proxy("put", "up.txt", "/Inbox")
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(any(r.startswith("PUT " + base + "/api/v4.3/upload/resumable") for r in seen), seen)
        with open(os.path.join(self.emu.root, "Inbox", "up.txt")) as f:
            self.assertEqual(f.read(), "uploaded through the proxy\n")

        (status, out, err), seen = self.through_proxy("get", "/Docs/hello.txt", "down")
        self.assertEqual((status, err), (0, ""), out)
        self.assertTrue(any("/content" in r or "/download" in r for r in seen), seen)
        with open(os.path.join(self.box.cwd, "down", "hello.txt")) as f:
            self.assertEqual(f.read(), "hello through the proxy\n")

    def test_which_variable_decides(self):
        dead = "http://127.0.0.1:%d" % free_port()  # nothing listens there
        cases = [
            # variables, goes through the proxy
            ({"http_proxy": self.proxy.url, "HTTP_PROXY": dead}, True),   # lower case wins
            ({"ALL_PROXY": self.proxy.url}, True),
            ({"HTTPS_PROXY": dead}, False),                               # not for http
            ({"HTTP_PROXY": dead, "NO_PROXY": "127.0.0.1"}, False),       # an exception goes direct
            ({"HTTP_PROXY": dead, "no_proxy": "localhost,127.0.0.0/8", "NO_PROXY": "other.test"}, False),
        ]
        for env, proxied in cases:
            with self.subTest(env=env):
                (status, out, err), seen = self.through_proxy("ls", "/", env=env)
                self.assertEqual((status, err), (0, ""), out)
                self.assertEqual(bool(seen), proxied, seen)

    def test_unreachable_proxy_is_named(self):
        port = free_port()
        status, out, err = self.box.run("ls", "/Docs", env={"HTTP_PROXY": "http://user:%s@127.0.0.1:%d"
                                                             % ("pw%21hidden", port)})
        self.assertEqual(status, 1)
        self.assertEqual(out, "❌ Could not find folder.\n")
        self.assertRegex(err, r"\A   Cause: cannot reach the proxy at http://127\.0\.0\.1:%d: [^\n]+\n\Z" % port)
        self.assertNotIn("hidden", err + out + self.box.log_text())


class ProxyCredentials(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = Emu("auth-proxied")
        cls.proxy = Proxy("auth-proxy", auth=("hvuser", PASSWORD))
        cls.box = Box("credentials", cls.emu)
        cls.good = "http://hvuser:%s@127.0.0.1:%d" % (PASSWORD, cls.proxy.port)
        cls.login = cls.box.login(env={"http_proxy": cls.good})

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.emu.close()

    def test_user_and_password_work_and_stay_hidden(self):
        status, out, err = self.login
        self.assertEqual(status, 0, out + err)
        status, out, err = self.box.run("ls", "/Docs", env={"http_proxy": self.good})
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("hello.txt", out)
        status, out, err = self.box.run("ls", "/Docs", env={"http_proxy": self.proxy.url})
        self.assertEqual(status, 1)
        self.assertEqual(out, "❌ Could not find folder.\n")
        self.assertEqual(err, "   Cause: proxy requires credentials (http://127.0.0.1:%d answered 407)\n"
                         % self.proxy.port)
        self.assertNotIn(PASSWORD, self.box.log_text())


class Certificates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        d = os.path.join(TMP, "pki")
        os.makedirs(d)
        certs, cls.ca = make_certificates(d)
        cls.emu = Emu("tls", cert=certs["good"])
        cls.other = Emu("tls-other-name", cert=certs["other"])
        cls.box = Box("tls", cls.emu)
        if hvtarget.WINE:  # Windows trusts its store, where the test CA goes
            hvtarget.windows_trust("add", cls.ca)
        cls.login = cls.box.login(env={"SSL_CERT_FILE": cls.ca})

    @classmethod
    def tearDownClass(cls):
        if hvtarget.WINE:
            hvtarget.windows_trust("remove", cls.ca)
        cls.emu.close()
        cls.other.close()

    @hvtarget.only_under_wine("Windows trusts the CAs of its certificate store")
    def test_windows_trusts_its_store_alone(self):
        status, out, err = self.login
        self.assertEqual(status, 0, out + err)
        self.assertIn("✅ Login successful!", out)
        status, out, err = self.box.run("ls", "/Docs")
        self.assertEqual((status, err), (0, ""), out)
        self.assertIn("hello.txt", out)
        # Out of the store, the CA counts for nothing, whatever SSL_CERT_FILE says.
        hvtarget.windows_trust("remove", self.ca)
        try:
            status, out, err = self.box.run("ls", "/Docs", env={"SSL_CERT_FILE": self.ca})
        finally:
            hvtarget.windows_trust("add", self.ca)
        self.assertEqual(status, 1)
        self.assertEqual(out, "❌ Could not find folder.\n")
        self.assertRegex(err, r"\A   Cause: cannot verify the certificate of 127\.0\.0\.1: [^\n]*(trusted|root)[^\n]*\n\Z")

    @hvtarget.not_under_wine("Windows trusts its own certificate store; SSL_CERT_FILE and CURL_CA_BUNDLE are not read there")
    def test_trust_comes_from_the_system_or_the_named_bundle(self):
        self.assertTrue(self.emu.origin.startswith("https://127.0.0.1:"))
        status, out, err = self.login
        self.assertEqual(status, 0, out + err)
        self.assertIn("✅ Login successful!", out)
        for env in ({"SSL_CERT_FILE": self.ca}, {"CURL_CA_BUNDLE": self.ca},
                    {"SSL_CERT_FILE": self.ca, "CURL_CA_BUNDLE": "/nonexistent/bundle.pem"}):
            with self.subTest(env=env):
                status, out, err = self.box.run("ls", "/Docs", env=env)
                self.assertEqual((status, err), (0, ""), out)
                self.assertIn("hello.txt", out)
        # The system store does not know the test CA.
        status, out, err = self.box.run("ls", "/Docs")
        self.assertEqual(status, 1)
        self.assertEqual(out, "❌ Could not find folder.\n")
        self.assertRegex(err, r"\A   Cause: cannot verify the certificate of 127\.0\.0\.1: .*certificate.*\n\Z")
        # A bundle that cannot be read is named.
        status, out, err = self.box.run("ls", "/Docs", env={"SSL_CERT_FILE": "/nonexistent/bundle.pem"})
        self.assertEqual(status, 1)
        self.assertRegex(err, r"\A   Cause: cannot use the CA certificates of SSL_CERT_FILE=/nonexistent/bundle\.pem")

    def test_certificate_for_another_host_name_fails(self):
        box = Box("tls-other", self.other)
        status, out, err = box.login(env={"SSL_CERT_FILE": self.ca})
        self.assertEqual(status, 1, out + err)
        self.assertNotIn("✅", out)
        self.assertRegex(err, r"cannot verify the certificate of 127\.0\.0\.1: [^\n]*(host|name)")

    def test_https_through_a_proxy_tunnel(self):
        proxy = Proxy("tunnel", auth=("hvuser", PASSWORD))
        try:
            good = "http://hvuser:%s@127.0.0.1:%d" % (PASSWORD, proxy.port)
            status, out, err = self.box.run("ls", "/Docs", env={"HTTPS_PROXY": good, "SSL_CERT_FILE": self.ca})
            self.assertEqual((status, err), (0, ""), out)
            self.assertIn("CONNECT 127.0.0.1:%d" % self.emu.port, proxy.requests())
            # tinyproxy answers a wrong password on a tunnel with 401.
            status, out, err = self.box.run("ls", "/Docs", env={
                "HTTPS_PROXY": "http://hvuser:wrong-pw@127.0.0.1:%d" % proxy.port, "SSL_CERT_FILE": self.ca})
            self.assertEqual(status, 1)
            self.assertEqual(out, "❌ Could not find folder.\n")
            self.assertEqual(err, "   Cause: proxy refused the credentials (http://127.0.0.1:%d answered 401)\n"
                             % proxy.port)
            # No password on the console or in the log.
            seen = out + err + self.box.log_text()
            for secret in (PASSWORD, "wrong-pw"):
                self.assertNotIn(secret, seen)
        finally:
            proxy.close()


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    HVCLI, HVEMU = hvtarget.program(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("tinyproxy", "openssl", "curl"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/bootstrap installs it)" % tool)
    TMP = tempfile.mkdtemp(prefix="hv-e2e-net-")
    try:
        unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
    finally:
        shutil.rmtree(TMP, ignore_errors=True)
