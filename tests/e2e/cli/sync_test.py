#!/usr/bin/env python3
"""sync put and sync get of the hvcli binary against a private hvemu: only what
differs is sent (hvemu's journal says what was asked), --delete and each of
its guard rails, dry runs that change nothing, filters, and --json.

The program is signed in by a seeded session file (no login, no callback
port), with retries off as the other harnesses run it.

usage: sync_test.py HVCLI HVEMU SEED_SESSION
HVCLI and SEED_SESSION may be Windows programs, run under wine (see hvtarget.py).
"""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hardening"))
import harness  # noqa: E402
import hvtarget  # noqa: E402

HVCLI = HVEMU = SEED = None
ONE = {"HALVORA_TRANSFERS": "1"}  # the lines of one file at a time, in walk order
T0 = 1_700_000_000  # a modification time both sides can share


def changing(journal):
    """The requests that could change something on the service."""
    return [e["method"] + " " + e["path"] for e in journal if e["method"] != "GET"]


class Sandbox(harness.Sandbox):
    def run(self, *args, **kwargs):
        r = super().run(*args, **kwargs)
        r.out, r.err = hvtarget.local_paths(r.out), hvtarget.local_paths(r.err)
        return r


class Base(unittest.TestCase):
    def setUp(self):
        self.emu = harness.Emu(HVEMU)
        self.box = Sandbox(HVCLI, SEED, prefix="hv-sync-")
        self.box.sign_in(self.emu)
        self.remote = os.path.join(self.emu.root, "R")
        os.makedirs(self.remote)

    def tearDown(self):
        self.emu.close()
        self.box.close()

    def local(self, *parts):
        return os.path.join(self.box.cwd, *parts)

    @staticmethod
    def write(path, text, mtime=T0):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.utime(path, (mtime, mtime))

    def tree(self, top, files, folders=()):
        for rel, text in files.items():
            self.write(os.path.join(top, *rel.split("/")), text)
        for rel in folders:
            os.makedirs(os.path.join(top, *rel.split("/")), exist_ok=True)

    @staticmethod
    def listing(top):
        """Relative path -> content (None for a folder) of everything under top."""
        seen = {}
        for dirpath, dirnames, filenames in os.walk(top):
            rel = os.path.relpath(dirpath, top)
            for d in dirnames:
                seen[os.path.normpath(os.path.join(rel, d))] = None
            for f in filenames:
                path = os.path.join(dirpath, f)
                if os.path.islink(path) and not os.path.exists(path):
                    seen[os.path.normpath(os.path.join(rel, f))] = "-> " + os.readlink(path)
                    continue
                with open(path) as fh:
                    seen[os.path.normpath(os.path.join(rel, f))] = fh.read()
        return seen

    def run_ok(self, *args, env=None):
        self.emu.clear_journal()
        r = self.box.run(*args, env=env)
        self.assertEqual(r.code, 0, r)
        return r

    def uploads(self):
        return sorted(json.loads(e["body"])["filename"] for e in self.emu.journal()
                      if e["method"] == "POST" and e["path"].endswith("/upload/resumable"))

    def downloads(self):
        return len([e for e in self.emu.journal() if e["method"] == "GET" and "/download/" in e["path"]])

    def last_line(self, r):
        return r.out.rstrip("\n").rsplit("\n", 1)[-1]


SOURCE = {"a.txt": "alpha", "d/b.txt": "bravo", "d/e/c.txt": "charlie", ".hidden": "h"}


class MainPathTest(Base):
    def test_put_then_get_send_only_what_changed(self):
        src = self.local("src")
        self.tree(src, SOURCE, folders=["empty", "d/e/f"])
        r = self.run_ok("sync", "put", "src", "/R/dst", env=ONE)
        # The missing top is made as mkdir makes it; every file prints put's lines.
        self.assertIn("   ✨ Creating folder: dst...\n", r.out)
        self.assertIn("📂 Creating remote folder: empty...\n", r.out)
        self.assertIn("🚀 Starting upload: c.txt (7 B)\n", r.out)
        self.assertIn("✅ Upload complete!\n", r.out)
        self.assertEqual(self.last_line(r), "✅ Sync complete: 4 sent, 0 unchanged, 0 deleted, 0 failed (18 B).")
        self.assertEqual(self.listing(os.path.join(self.remote, "dst")), self.listing(src))
        self.assertEqual(self.uploads(), [".hidden", "a.txt", "b.txt", "c.txt"])

        # Unchanged: one resolution of the top and one listing per remote folder, nothing else.
        r = self.run_ok("sync", "put", "src", "/R/dst")
        self.assertEqual(r.out, "🔄 Syncing 'src' -> '/R/dst'...\n"
                                "✅ Sync complete: 0 sent, 4 unchanged, 0 deleted, 0 failed (0 B).\n")
        journal = self.emu.journal()
        self.assertEqual(changing(journal), [])
        self.assertEqual(len([e for e in journal if e["path"].endswith("/contents")]), 5)  # dst, d, d/e, d/e/f, empty
        self.assertEqual(len(journal), 6)

        # One file grows, one only gets a new time: those two go, nothing else.
        self.write(os.path.join(src, "a.txt"), "alpha2")
        self.write(os.path.join(src, "d", "e", "c.txt"), "charlie", mtime=T0 + 100)
        r = self.run_ok("sync", "put", "src", "/R/dst")
        self.assertEqual(self.uploads(), ["a.txt", "c.txt"])
        self.assertEqual(self.last_line(r), "✅ Sync complete: 2 sent, 2 unchanged, 0 deleted, 0 failed (13 B).")

        # get the other way: a fresh copy, then only the file changed remotely.
        r = self.run_ok("sync", "get", "/R/dst", "back", env=ONE)
        self.assertIn("⬇️  Downloading file: c.txt -> back/d/e/c.txt\n", r.out)
        self.assertEqual(self.listing(self.local("back")), self.listing(src))
        self.assertEqual(self.downloads(), 4)
        self.write(os.path.join(self.remote, "dst", "d", "b.txt"), "bravo-changed")
        r = self.run_ok("sync", "get", "/R/dst", "back")
        self.assertEqual(self.downloads(), 1)
        self.assertEqual(changing(self.emu.journal()), [])
        self.assertEqual(self.last_line(r), "✅ Sync complete: 1 sent, 3 unchanged, 0 deleted, 0 failed (13 B).")
        self.assertEqual(open(self.local("back", "d", "b.txt")).read(), "bravo-changed")

    def test_extras_are_named_and_kept_without_delete_and_go_with_it(self):
        src = self.local("src")
        self.tree(src, {"a.txt": "alpha"})
        self.tree(os.path.join(self.remote, "dst"), {"a.txt": "alpha", "old.txt": "x", "gone/deep/y.txt": "y"})
        r = self.run_ok("sync", "put", "src", "/R/dst")
        self.assertIn("📌 Not in the source, kept: gone/\n📌 Not in the source, kept: old.txt\n", r.out)
        self.assertEqual(self.last_line(r), "✅ Sync complete: 0 sent, 1 unchanged, 0 deleted, 0 failed (0 B).")
        self.assertTrue(os.path.exists(os.path.join(self.remote, "dst", "old.txt")))
        r = self.run_ok("sync", "put", "src", "/R/dst", "--delete")
        self.assertIn("🗑️  Deleted: gone/\n🗑️  Deleted: old.txt\n", r.out)
        self.assertEqual(self.last_line(r), "✅ Sync complete: 0 sent, 1 unchanged, 2 deleted, 0 failed (0 B).")
        # The extra folder is one object: one deletion, its content never listed.
        self.assertEqual(len([e for e in self.emu.journal() if e["method"] == "DELETE"]), 2)
        self.assertEqual(sorted(os.listdir(os.path.join(self.remote, "dst"))), ["a.txt"])
        # The local side the same way round.
        self.tree(self.local("mirror"), {"a.txt": "alpha", "stale/z.txt": "z"})
        r = self.run_ok("sync", "get", "/R/dst", "mirror", "--delete")
        self.assertEqual(sorted(os.listdir(self.local("mirror"))), ["a.txt"])
        self.assertIn("🗑️  Deleted: stale/\n", r.out)

    def test_names_that_differ_only_in_case_are_one_file(self):
        self.tree(self.local("src"), {"notes.txt": "same", "Docs/Read.me": "r"})
        self.tree(os.path.join(self.remote, "dst"), {"Notes.TXT": "same", "docs/READ.ME": "r"})
        r = self.run_ok("sync", "put", "src", "/R/dst", "--delete")
        self.assertEqual(self.last_line(r), "✅ Sync complete: 0 sent, 2 unchanged, 0 deleted, 0 failed (0 B).")
        self.assertEqual(changing(self.emu.journal()), [])
        self.tree(self.local("mine"), {"NOTES.txt": "same", "DOCS/read.ME": "r"})
        r = self.run_ok("sync", "get", "/R/dst", "mine", "--delete")
        self.assertEqual(self.last_line(r), "✅ Sync complete: 0 sent, 2 unchanged, 0 deleted, 0 failed (0 B).")
        self.assertEqual(self.listing(self.local("mine")), {"NOTES.txt": "same", "DOCS": None, "DOCS/read.ME": "r"})
        # A changed file goes up under the name the service already has for it.
        self.write(self.local("src", "notes.txt"), "changed")
        self.run_ok("sync", "put", "src", "/R/dst", "--delete")
        self.assertEqual(self.uploads(), ["Notes.TXT"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.remote, "dst"))), ["Notes.TXT", "docs"])


class DeleteGuardTest(Base):
    """Each guard rail: a "❌" line saying why, status 1, and nothing deleted."""

    def test_each_guard_rail_deletes_nothing(self):
        def remote_extra():
            self.tree(os.path.join(self.remote, "dst"), {"keep/me.txt": "x", "extra.txt": "x", "a.txt": "alpha"})

        def local_extra():
            self.tree(self.local("mirror"), {"keep/me.txt": "x", "extra.txt": "x"})

        def fail_upload():
            self.emu.fault(method="POST", path="/api/v4.3/upload/resumable", status=500, body="disk full")

        def fail_listing():
            # The listing of a source folder below the top fails.
            sub = self.emu.admin("GET", "id?path=/R/dst/keep")["id"]
            self.emu.fault(method="GET", path="/api/v4.3/files/%s/contents" % sub, status=500, body="busy")

        cases = [
            # name, setup, command line, the "❌" line, the remote side (or None: the local mirror) kept
            ("empty source", lambda: (os.makedirs(self.local("empty")), remote_extra()),
             ["sync", "put", "empty", "/R/dst", "--delete"], "❌ Nothing deleted: the source holds no file.", True),
            ("no file the rules take",
             lambda: (remote_extra(), self.write(os.path.join(self.remote, "dst", "p.jpg"), "p"),
                      self.write(self.local("src", "d", "x.txt"), "x")),
             ["sync", "put", "src", "/R/dst", "--delete", "--include", "*.jpg"],
             "❌ Nothing deleted: the source holds no file.", True),
            ("missing source", remote_extra, ["sync", "put", "nowhere", "/R/dst", "--delete"],
             "❌ Could not find source folder.", True),
            ("failed transfer", lambda: (remote_extra(), self.write(self.local("src", "new.txt"), "new"), fail_upload()),
             ["sync", "put", "src", "/R/dst", "--delete"], "❌ Nothing deleted: 1 item(s) failed.", True),
            ("failed transfer, four at once",
             lambda: (remote_extra(), self.write(self.local("src", "new.txt"), "new"), fail_upload()),
             ["sync", "put", "src", "/R/dst", "--delete", "--transfers", "4"],
             "❌ Nothing deleted: 1 item(s) failed.", True),
            ("max-delete exceeded", remote_extra, ["sync", "put", "src", "/R/dst", "--delete", "--max-delete", "1"],
             "❌ Nothing deleted: 2 objects to delete, more than --max-delete 1.", True),
            ("source not listable in full", lambda: (remote_extra(), local_extra(), fail_listing()),
             ["sync", "get", "/R/dst", "mirror", "--delete"],
             "❌ Could not compare folders: the source could not be listed in full; nothing was sent or deleted.",
             False),
            # A dangling link cannot be examined: on the side it is on.
            ("unreadable entry in the source", lambda: (remote_extra(), os.symlink("nowhere", self.local("src", "l"))),
             ["sync", "put", "src", "/R/dst", "--delete"],
             "❌ Nothing deleted: the source could not be listed in full (1 unreadable item(s)).", True),
            ("unreadable entry in the destination",
             lambda: (self.write(os.path.join(self.remote, "dst", "a.txt"), "alpha"), local_extra(),
                      self.write(self.local("mirror", "a.txt"), "alpha"),
                      os.symlink("nowhere", self.local("mirror", "l"))),
             ["sync", "get", "/R/dst", "mirror", "--delete"],
             "❌ Nothing deleted: the destination could not be listed in full (1 unreadable item(s)).", False),
        ]
        for name, setup, line, cross, remote_side in cases:
            with self.subTest(name):
                if hvtarget.WINE and name.startswith("unreadable entry"):
                    self.skipTest("not under wine: wine does not show a dangling Unix link at all")
                self.emu.reset()
                for top in (os.path.join(self.remote, "dst"), self.local("src"), self.local("mirror"),
                            self.local("empty")):
                    harness.shutil.rmtree(top, ignore_errors=True)
                self.write(self.local("src", "a.txt"), "alpha")
                setup()
                before = self.listing(os.path.join(self.remote, "dst") if remote_side else self.local("mirror"))
                r = self.box.run(*line)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.cross_lines(), [cross], r)
                after = self.listing(os.path.join(self.remote, "dst") if remote_side else self.local("mirror"))
                for path in ("extra.txt", "keep/me.txt"):
                    self.assertIn(path, after, r)
                self.assertFalse([e for e in self.emu.journal() if e["method"] == "DELETE"])
                self.assertEqual(after, before)

    @hvtarget.not_under_wine("the program runs through setpriv here, without root's right to read what permissions forbid")
    def test_a_source_folder_that_cannot_be_read_stops_the_sync(self):
        self.tree(self.local("src"), {"a.txt": "alpha", "locked/b.txt": "b"})
        self.tree(os.path.join(self.remote, "dst"), {"extra.txt": "x"})
        os.chmod(self.local("src", "locked"), 0)
        try:
            r = self.run_unprivileged("sync", "put", "src", "/R/dst", "--delete")
        finally:
            os.chmod(self.local("src", "locked"), 0o755)
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.cross_lines(),
                         ["❌ Could not compare folders: the source could not be listed in full; "
                          "nothing was sent or deleted."], r)
        self.assertIn("   Cause: open src/locked: Permission denied\n", r.err)
        self.assertEqual(self.listing(os.path.join(self.remote, "dst")), {"extra.txt": "x"})
        self.assertEqual(changing(self.emu.journal()), [])

    def run_unprivileged(self, *args):
        """The program without the right to read what permissions forbid (root
        has it): run as root, with the two capabilities dropped."""
        if os.geteuid() != 0:
            return self.box.run(*args)
        probe = harness.subprocess.run(["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--",
                                        "ls", self.local("src", "locked")], capture_output=True)
        if probe.returncode == 0:
            self.skipTest("permissions cannot be enforced here")
        hvcli, self.box.hvcli = self.box.hvcli, "setpriv"
        try:
            return self.box.run("--bounding-set", "-dac_override,-dac_read_search", "--", hvcli, *args)
        finally:
            self.box.hvcli = hvcli

    @hvtarget.not_under_wine("wine shows a Unix link to a folder as the folder itself, not as a reparse point")
    def test_a_local_link_to_a_folder_is_never_entered_by_get(self):
        self.tree(os.path.join(self.remote, "dst"), {"inside/new.txt": "n", "a.txt": "alpha"})
        self.tree(self.local("outside"), {"precious.txt": "p"})
        os.makedirs(self.local("mirror"))
        os.symlink(self.local("outside"), self.local("mirror", "inside"))
        r = self.box.run("sync", "get", "/R/dst", "mirror", "--delete")
        self.assertEqual(r.code, 1, r)
        self.assertIn("⚠️  Could not download 'inside': a link on the local side; not entered\n", r.out)
        self.assertEqual(r.cross_lines(), ["❌ Nothing deleted: 1 item(s) failed."])
        self.assertEqual(self.listing(self.local("outside")), {"precious.txt": "p"})
        self.assertEqual(open(self.local("mirror", "a.txt")).read(), "alpha")

    def test_max_delete_at_the_limit_deletes(self):
        self.tree(self.local("src"), {"a.txt": "alpha"})
        self.tree(os.path.join(self.remote, "dst"), {"a.txt": "alpha", "x": "1", "y": "2"})
        r = self.run_ok("sync", "put", "src", "/R/dst", "--delete", "--max-delete", "2")
        self.assertEqual(sorted(os.listdir(os.path.join(self.remote, "dst"))), ["a.txt"])
        self.assertEqual(r.cross_lines(), [])


class LinkLoopTest(Base):
    def test_links_back_into_the_tree_are_failed_items(self):
        # Two links to the top: followed blindly, every level would double the tree.
        self.tree(self.local("src"), {"a.txt": "alpha", "d/b.txt": "bravo"})
        os.symlink(".", self.local("src", "l1"))
        os.symlink("..", self.local("src", "d", "up"))
        self.tree(os.path.join(self.remote, "dst"), {"extra.txt": "x"})
        r = self.box.run("sync", "put", "src", "/R/dst", "--delete", timeout=30)
        self.assertEqual(r.code, 1, r)
        self.assertIn("⚠️  Failed processing 'l1': link loop: 'src/l1' leads back to 'src'\n", r.out)
        self.assertIn("⚠️  Failed processing 'd/up': link loop: 'src/d/up' leads back to 'src'\n", r.out)
        self.assertEqual(r.cross_lines(), ["❌ Nothing deleted: 2 item(s) failed."], r)
        self.assertEqual(self.last_line(r), "✅ Sync complete: 2 sent, 0 unchanged, 0 deleted, 2 failed (10 B).")
        # The rest went; the links made no folder and the extra stays.
        self.assertEqual(self.listing(os.path.join(self.remote, "dst")),
                         {"a.txt": "alpha", "d": None, "d/b.txt": "bravo", "extra.txt": "x"})

        r = self.box.run("diff", "-r", "src", "/R/dst", timeout=30)
        self.assertEqual(r.code, 1, r)
        self.assertIn("⚠️  Failed processing 'l1': link loop: 'src/l1' leads back to 'src'\n", r.out)
        rows = [l.split()[2] for l in r.out.splitlines() if l.startswith("✅ OK")]
        self.assertEqual(rows, ["a.txt", "d/", "d/b.txt"], r)
        r = self.box.run("diff", "-r", "src", "/R/dst", "--json", timeout=30)
        self.assertEqual(r.code, 1, r)
        self.assertIn({"path": "d/b.txt", "status": "same", "local_size": 5, "remote_size": 5}, json.loads(r.out))
        self.assertIn("link loop", r.err)


class DryRunTest(Base):
    def test_dry_runs_print_what_they_would_do_and_change_nothing(self):
        self.tree(self.local("src"), {"a.txt": "alpha", "new/n.txt": "n", "same.txt": "s"})
        self.tree(os.path.join(self.remote, "dst"), {"a.txt": "old", "same.txt": "s", "extra.txt": "x"})
        self.tree(os.path.join(self.remote, "tree"), {"t.txt": "t", "sub/u.txt": "u"})
        remote_before = self.listing(self.remote)
        cases = [
            (["sync", "put", "src", "/R/dst", "-n", "--delete"],
             ["🚀 Starting upload: a.txt (5 B) (dry run)", "📂 Creating remote folder: new... (dry run)",
              "🚀 Starting upload: n.txt (1 B) (dry run)", "🗑️  Deleted: extra.txt (dry run)",
              "🔎 Dry run: 2 to send, 1 to delete."]),
            (["sync", "put", "src", "/R/nothere/dst", "--dry-run"],
             ["   ✨ Creating folder: nothere... (dry run)", "   ✨ Creating folder: dst... (dry run)",
              "🔎 Dry run: 3 to send, 0 to delete."]),
            (["sync", "get", "/R/dst", "fresh", "-n", "--delete"],
             ["📁 Creating folder: fresh (dry run)", "⬇️  Downloading file: extra.txt -> fresh/extra.txt (dry run)",
              "🔎 Dry run: 3 to send, 0 to delete."]),
            (["put", "src", "/R/dst", "-n"],
             ["📂 Creating remote folder: src... (dry run)", "🚀 Starting upload: n.txt (1 B) (dry run)",
              "✅ Done! (dry run)"]),
            (["put", "src/a.txt", "/R/dst", "-n"], ["⚠️  'a.txt' already exists. (dry run)", "✅ Done! (dry run)"]),
            (["get", "/R/tree", "got", "-n"],
             ["📁 Creating folder: got/tree (dry run)", "📁 Creating folder: got/tree/sub (dry run)",
              "⬇️  Downloading file: u.txt -> got/tree/sub/u.txt (dry run)", "✅ Download complete! (dry run)"]),
            (["cp", "/R/tree", "/R/dst", "-n"],
             ["📂 Copying folder: tree -> tree... (dry run)", "✅ Copy complete! (dry run)"]),
            (["cp", "/R/dst/a.txt", "/R/tree/t.txt", "-n", "-f"], ["✅ Copy complete! (dry run)"]),
        ]
        for line, expected in cases:
            with self.subTest(" ".join(line)):
                r = self.run_ok(*line, env=ONE)
                lines = r.out.splitlines()
                for text in expected:
                    self.assertIn(text, lines, r)
                self.assertEqual(changing(self.emu.journal()), [], r)
                self.assertEqual(self.listing(self.remote), remote_before)
                self.assertEqual(sorted(os.listdir(self.box.cwd)), ["src"])
        # A copy's file line keeps its mode; the walk prints one line per file it would copy.
        r = self.run_ok("cp", "/R/tree", "/R/dst", "-n", env=ONE)
        self.assertEqual(len([l for l in r.out.splitlines() if l.startswith("📄 Copying file: ")]), 2, r)


class FilterTest(Base):
    def test_filters_choose_what_is_sent_and_what_is_deleted(self):
        self.tree(self.local("src"), {"a.txt": "a", "x.tmp": "t", "d/b.txt": "b", "d/y.tmp": "t", "build/o.bin": "o",
                                      "img/p.jpg": "p"})
        # put: relative to the source folder itself; excluded files and folders never go.
        self.run_ok("put", "src", "/R", "--exclude", "*.tmp", "--exclude", "/build/")
        self.assertEqual(sorted(self.listing(os.path.join(self.remote, "src"))),
                         ["a.txt", "d", "d/b.txt", "img", "img/p.jpg"])
        # With an include, only the folders that hold a file it takes are made.
        os.makedirs(os.path.join(self.remote, "inc"))
        self.run_ok("put", "src", "/R/inc", "--include", "*.jpg")
        self.assertEqual(sorted(self.listing(os.path.join(self.remote, "inc"))), ["src", "src/img", "src/img/p.jpg"])
        # get the same way.
        self.run_ok("get", "/R/src", "got", "--include", "/d/")
        self.assertEqual(sorted(self.listing(self.local("got"))), ["src", "src/d", "src/d/b.txt"])

        # sync: an excluded file on the destination is neither sent nor deleted.
        self.tree(os.path.join(self.remote, "dst"), {"keep.tmp": "k", "old.txt": "o", "build/cache": "c"})
        r = self.run_ok("sync", "put", "src", "/R/dst", "--delete", "--exclude", "*.tmp", "--exclude", "build/")
        self.assertEqual(sorted(self.listing(os.path.join(self.remote, "dst"))),
                         ["a.txt", "build", "build/cache", "d", "d/b.txt", "img", "img/p.jpg", "keep.tmp"])
        self.assertIn("🗑️  Deleted: old.txt\n", r.out)
        # With filters, a folder only the destination holds is entered: the files
        # the rules take go, the rest (and the folder) stay.
        self.tree(os.path.join(self.remote, "dst"), {"gone/a.txt": "a", "gone/b.tmp": "b"})
        self.run_ok("sync", "put", "src", "/R/dst", "--delete", "--exclude", "*.tmp", "--exclude", "build/")
        self.assertEqual(self.listing(os.path.join(self.remote, "dst", "gone")), {"b.tmp": "b"})
        # sync get with an include.
        r = self.run_ok("sync", "get", "/R/dst", "pics", "--include", "*.jpg")
        self.assertEqual(sorted(self.listing(self.local("pics"))), ["img", "img/p.jpg"])
        self.assertEqual(self.last_line(r), "✅ Sync complete: 1 sent, 0 unchanged, 0 deleted, 0 failed (1 B).")


class JsonTest(Base):
    def test_json_documents(self):
        self.tree(self.local("src"), {"a.txt": "alpha", "b.txt": "bravo"})
        r = self.run_ok("sync", "put", "src", "/R/dst", "--json")
        self.assertEqual(r.out.count("\n"), 1, r)
        self.assertEqual(json.loads(r.out), {"sent": 2, "unchanged": 0, "deleted": 0, "failed": 0, "bytes": 10})
        self.assertEqual(r.out, '{"sent":2,"unchanged":0,"deleted":0,"failed":0,"bytes":10}\n')

        r = self.run_ok("sync", "put", "src", "/R/dst", "--json", "-n", env=ONE)
        self.assertEqual(json.loads(r.out), {"sent": 0, "unchanged": 2, "deleted": 0, "failed": 0, "bytes": 0,
                                             "dry_run": True})

        # Failed items: the summary with failed > 0, status 1, nothing else on stdout.
        self.write(self.local("src", "a.txt"), "changed")
        self.emu.fault(method="POST", path="/api/v4.3/upload/resumable", status=500, body="disk full")
        self.emu.clear_journal()
        r = self.box.run("sync", "put", "src", "/R/dst", "--json")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(json.loads(r.out), {"sent": 0, "unchanged": 1, "deleted": 0, "failed": 1, "bytes": 0})

        # Deletions refused: the summary names why; the cause on standard error.
        self.emu.reset()
        self.tree(os.path.join(self.remote, "dst"), {"x": "1", "y": "2"})
        r = self.box.run("sync", "put", "src", "/R/dst", "--json", "--delete", "--max-delete", "1", env=ONE)
        self.assertEqual(r.code, 1, r)
        doc = json.loads(r.out)
        self.assertEqual((doc["sent"], doc["deleted"], doc["failed"]), (1, 0, 0))
        self.assertEqual(doc["error"], "Nothing deleted: 2 objects to delete, more than --max-delete 1.")
        self.assertEqual(r.err, "   Cause: Nothing deleted: 2 objects to delete, more than --max-delete 1.\n")

        # A failure as a whole.
        r = self.box.run("sync", "get", "/R/nothere", "out", "--json")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(json.loads(r.out), {"error": "Could not find source folder."})
        self.assertTrue(r.err.startswith("   Cause: "), r.err)
        self.assertFalse(os.path.exists(self.local("out")))


class CommandLineTest(Base):
    def test_direction_and_flags_are_checked(self):
        r = self.box.run("sync", "up", "a", "/R")
        self.assertEqual((r.code, r.out), (1, 'invalid argument "up" for "hvcli sync": put or get\n'))
        r = self.box.run("sync", "put", "a")
        self.assertEqual((r.code, r.out), (1, "accepts 3 arg(s), received 2\n"))
        r = self.box.run("sync", "--help")
        for text in ("sync [put|get] [source] [destination] [flags]", "--delete", "--max-delete N", "-n, --dry-run",
                     "--json", "--exclude GLOB", "--include GLOB"):
            self.assertIn(text, r.out)
        # The source named by the wrong direction is a missing source, not an empty one.
        self.write(self.local("src", "a.txt"), "alpha")
        r = self.box.run("sync", "get", "src", "/R", "--delete")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.cross_lines(), ["❌ Could not find source folder."])


if __name__ == "__main__":
    HVCLI, SEED = hvtarget.program(sys.argv[1]), hvtarget.program(sys.argv[3])
    HVEMU = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
