"""End-to-end tests of the journal (--undo-log) and the undo (--undo): a run
put back exactly, bytes and modification times, what changed since left and
named, and a run killed at any moment put back too."""

import os
import pathlib
import random
import shutil
import signal
import subprocess
import time
import unittest

from fixtures import CAPTION, EMULATOR, PROGRAM, TempDirCase, command, run
from test_faults import (PAGE, SPARSE, STRADDLED, fault_env, lease_granted,
                         new)

OLD = 1_000_000_123  # a modification time long past, in nanoseconds


def page(rng, names):
    """A page of mixed references: .png in any case, .jpg that were so
    before the run, lines ended by LF or CRLF."""
    lines = []
    for _ in range(rng.randrange(1, 60)):
        name = rng.choice(names) + rng.choice(
            [".png", ".PNG", ".Png", ".jpg", ".JPG", ".pngx", ".gif"])
        lines.append(f'<img src="{name}"> text'.encode())
    return b"".join(line + rng.choice([b"\n", b"\r\n"]) for line in lines)


class Undo(TempDirCase):
    def tree(self, seed):
        """A random site: pages, files with nothing to change, a dense page
        of several pieces and a UTF-16 one, each with an old time."""
        rng = random.Random(seed)
        site = self.dir / "site"
        names = ["a", "photo", "img/b", "Logo"]
        for i in range(30):
            self.put(f"site/d{i % 4}/page{i}.html", page(rng, names))
        self.put("site/plain.txt", b"nothing to change here\r\n")
        self.put("site/dense.css", b"u(x.png)" * 200_000 + b"u(y.PNG)" * 9)
        self.put("site/wide.txt",
                 "\ufeffa.png b.PNG c.jpg\r\n".encode("utf-16-le"))
        # Images that the references of --only-existing may name.
        for i in range(4):
            for name in ("a.jpg", "Logo.jpg"):
                self.put(f"site/d{i}/{name}", b"\xff\xd8\0image")
        for path in site.rglob("*"):
            if path.is_file():
                os.utime(path, ns=(OLD, OLD + rng.randrange(10**9)))
        return site

    def snapshot(self, site):
        return {path: (path.read_bytes(), path.stat().st_mtime_ns)
                for path in sorted(site.rglob("*")) if path.is_file()}

    def assert_same(self, now, then):
        """The same files, each with the same bytes and time, naming only
        those that differ."""
        self.assertEqual(sorted(now), sorted(then))
        differ = [str(path) for path in then if now[path] != then[path]]
        self.assertEqual(differ, [])

    def test_a_run_is_put_back_exactly(self):
        for seed, flags in ((1, []), (2, ["-i"]), (3, ["-i", "-e"])):
            with self.subTest(flags=flags):
                self.dir = self.new_dir()
                site = self.tree(seed)
                before = self.snapshot(site)
                journal = self.dir / "undo.log"
                result = run(*flags, "--undo-log", str(journal), str(site))
                self.assertEqual(result.returncode, 0, result.stderr)
                after_run = self.snapshot(site)
                self.assertTrue(after_run != before)
                # Shown, not done.
                shown = run("-n", "--undo", str(journal))
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assert_same(self.snapshot(site), after_run)
                self.assertEqual(run("--undo", str(journal)).returncode, 0)
                self.assert_same(self.snapshot(site), before)
                # Undone twice, nothing changes the second time.
                again = run("-v", "--undo", str(journal))
                self.assertEqual((again.returncode, again.stdout), (0, b""))
                self.assert_same(self.snapshot(site), before)

    def test_a_diff_of_the_undo_makes_what_it_makes(self):
        for seed, flags in ((9, []), (10, ["-i"])):
            with self.subTest(flags=flags):
                self.dir = self.new_dir()
                site = self.tree(seed)
                journal = self.dir / "undo.log"
                self.assertEqual(run(*flags, "--undo-log", str(journal),
                                     str(site)).returncode, 0)
                # An edit since, which the undo leaves and the diff too.
                edited = site / "dense.css"
                edited.write_bytes(
                    edited.read_bytes().replace(b"x.jpg", b"x.gif", 1))
                rewritten = self.snapshot(site)
                shown = run("--diff", "--undo", str(journal))
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assert_same(self.snapshot(site), rewritten)
                # The names are absolute: patched from the copy's folder,
                # the site's own folders are stripped.
                copy = self.dir / "copy"
                shutil.copytree(site, copy)
                strip = len(site.parts)
                patched = subprocess.run(
                    ["patch", f"-p{strip}", "--batch", "--quiet",
                     "--no-backup-if-mismatch"], input=shown.stdout,
                    capture_output=True, timeout=60, cwd=copy)
                self.assertEqual(patched.returncode, 0, patched.stdout)
                # UTF-16 is told as a binary file, which patch passes over.
                self.assertIn(b"Binary files a" + bytes(site) + b"/wide.txt",
                              shown.stdout)
                self.assertEqual(run("--undo", str(journal)).returncode, 0)
                undone = {p.relative_to(site): p.read_bytes()
                          for p in site.rglob("*") if p.is_file()}
                applied = {p.relative_to(copy): p.read_bytes()
                           for p in copy.rglob("*") if p.is_file()}
                for files in (undone, applied):
                    del files[pathlib.Path("wide.txt")]
                self.assertEqual(
                    [str(p) for p in undone if applied[p] != undone[p]], [])

    def test_a_dry_run_writes_no_journal(self):
        site = self.tree(4)
        before = self.snapshot(site)
        journal = self.dir / "undo.log"
        self.assertEqual(
            run("-n", "--undo-log", str(journal), str(site)).returncode, 0)
        self.assertFalse(journal.exists())
        self.assert_same(self.snapshot(site), before)

    def test_what_changed_since_is_kept(self):
        site = self.dir / "site"
        edited = self.put("site/edited.html", b"a.png b.png c.png\n")
        cut = self.put("site/cut.html", b"a.png and more text\n")
        replaced = self.put("site/replaced.html", b"a.png\n")
        kept = self.put("site/kept.html", b"x.png y.jpg\n")
        os.utime(kept, ns=(OLD, OLD))
        journal = self.dir / "undo.log"
        self.assertEqual(
            run("--undo-log", str(journal), str(site)).returncode, 0)
        # Since: another edit elsewhere, a reference changed, a file cut
        # short, and one replaced by a new file of the same length.
        with open(edited, "r+b") as f:
            f.write(b"a.jpg b.gif c.jpg!")
        cut.write_bytes(b"a.jpg")
        # Made before the old one goes, so that it cannot take its inode.
        self.put("site/replaced.new", b"a.jpg\n").replace(replaced)
        result = run("-v", "--undo", str(journal))
        self.assertEqual(result.returncode, 1)
        text = result.stderr.decode()
        self.assertIn(CAPTION, text)
        for path in (cut, replaced):
            self.assertIn(str(path), text)
        self.assertIn(f"{edited}: 1 reference changed since, left".encode(),
                      result.stdout)
        self.assertEqual(edited.read_bytes(), b"a.png b.gif c.png!")
        self.assertEqual(cut.read_bytes(), b"a.jpg")
        self.assertEqual(replaced.read_bytes(), b"a.jpg\n")
        self.assertEqual(kept.read_bytes(), b"x.png y.jpg\n")
        self.assertEqual(kept.stat().st_mtime_ns, OLD)

    def test_the_journal_in_the_walked_folder_is_left(self):
        site = self.tree(5)
        self.put("site/a.png.html", b'<img src="a.png">\n')
        before = self.snapshot(site)
        journal = site / "undo.png.log"
        # Walked, and named too: either would rewrite another file.
        self.assertEqual(run("-i", "--undo-log", str(journal), str(site),
                             str(journal)).returncode, 0)
        self.assertIn(b"/site/a.png.html", journal.read_bytes())
        self.assertEqual(run("--undo", str(journal)).returncode, 0)
        now = self.snapshot(site)
        del now[journal]
        self.assert_same(now, before)

    @unittest.skipIf(os.name != "posix", "a path limit of the POSIX calls")
    def test_a_file_whose_path_is_too_long_for_the_system_is_put_back(self):
        """A walked folder whose absolute path the system still takes, and
        in it a page whose path is longer than it takes: whatever the run
        does with the page, the undo puts it back, bytes and time."""
        limit = os.pathconf(self.dir, "PC_PATH_MAX")
        name = "p" * 40 + ".html"
        data = b'<img src="a.png"> b.png\n'
        site = self.dir / "site"
        site.mkdir()
        fd = os.open(site, os.O_RDONLY | os.O_DIRECTORY)
        try:
            depth = len(str(site.resolve()))
            # Folders of 200 bytes, then one that ends 20 bytes short of the
            # limit, with the page in it.
            while depth < limit - 20:
                part = "d" * min(200, limit - 20 - depth - 1)
                os.mkdir(part, dir_fd=fd)
                inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY,
                                dir_fd=fd)
                os.close(fd)
                fd = inner
                depth += 1 + len(part)
            out = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            with os.fdopen(out, "wb") as f:
                f.write(data)
            os.utime(name, ns=(OLD, OLD), dir_fd=fd)
            journal = self.dir / "undo.log"
            run("--undo-log", str(journal), str(site))
            result = run("--undo", str(journal))
            self.assertEqual(result.returncode, 0, result.stderr)
            page = os.open(name, os.O_RDONLY, dir_fd=fd)
            with os.fdopen(page, "rb") as f:
                self.assertEqual((f.read(), os.fstat(f.fileno()).st_mtime_ns),
                                 (data, OLD))
        finally:
            os.close(fd)

    def test_another_runs_journal_is_never_written_over(self):
        site = self.tree(6)
        before = self.snapshot(site)
        journal = self.put("undo.log", b"something else")
        self.assert_box(run("--undo-log", str(journal), str(site)))
        self.assertEqual(journal.read_bytes(), b"something else")
        self.assert_same(self.snapshot(site), before)

    def test_a_missing_or_damaged_journal_fails(self):
        missing = self.dir / "missing.log"
        self.assert_box(run("--undo", str(missing)))
        site = self.tree(7)
        journal = self.dir / "undo.log"
        self.assertEqual(
            run("--undo-log", str(journal), str(site)).returncode, 0)
        rewritten = self.snapshot(site)
        for damage in (lambda b: b"X" + b[1:],
                       lambda b: b[:20] + bytes([b[20] ^ 1]) + b[21:]):
            damaged = self.put("damaged.log", damage(journal.read_bytes()))
            self.assert_box(run("--undo", str(damaged)))
            self.assert_same(self.snapshot(site), rewritten)

    def test_a_killed_run_is_put_back(self):
        rng = random.Random(8)
        for attempt in range(4):
            with self.subTest(attempt=attempt):
                self.dir = self.new_dir()
                site = self.dir / "site"
                self.put("site/dump.sql", b"'x.png'," * (8 << 20))
                for i in range(200):
                    self.put(f"site/p/{i}.html", page(rng, ["a", "b"]))
                before = {p: p.read_bytes() for p in site.rglob("*")
                          if p.is_file()}
                journal = self.dir / "undo.log"
                process = subprocess.Popen(
                    command("-i", "--undo-log", str(journal), str(site)),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
                time.sleep(rng.uniform(0.0, 0.4))
                process.send_signal(signal.SIGKILL)
                process.wait()
                if not journal.exists():
                    continue
                result = run("--undo", str(journal))
                self.assertEqual(result.returncode, 0, result.stderr)
                now = {p: p.read_bytes() for p in site.rglob("*")
                       if p.is_file()}
                self.assertEqual(now.keys(), before.keys())
                self.assertEqual(
                    [str(p) for p in before if now[p] != before[p]], [])


# The fault shim's failures of the undo's writes, on one page of a site
# whose other page is undone meanwhile: call, mode, the page.
FAULTS = [
    # A write cut inside an occurrence, then a full disk: it is put back,
    # and the page is as the run left it.
    ("pwrite", "cut", PAGE),
    ("pwrite", "cut", SPARSE),
    # A full copy-on-write disk: held by a lease, the joined write is cut
    # at a page edge (the box), each occurrence whole; without one, each is
    # a write of its own, reserved whole (done).
    ("pwrite", "page-cut", STRADDLED),
    # Written, but not surely kept.
    ("fdatasync", "eio", PAGE),
    # The disk keeps the bytes from before the undo: the page reads so, and
    # the undo run again once the disk is mended finishes it.
    ("fdatasync", "writeback", PAGE),
    ("fdatasync", "writeback", SPARSE),
]


# As for the run's fault table: the preloaded library would reach the
# emulator, not the program, and the sanitizers' own wrappers of the system
# calls come before it.
@unittest.skipIf(EMULATOR or b"__asan_init" in pathlib.Path(PROGRAM).read_bytes(),
                 "the fault shim reaches only a plain build on this processor")
class UndoFaults(TempDirCase):
    def test_table(self):
        for call, mode, data in FAULTS:
            with self.subTest(call=call, mode=mode, size=len(data)):
                directory = self.new_dir()
                page = self.put("site/index.htm", data, directory)
                other = self.put("site/other.htm", SPARSE, directory)
                journal = directory / "undo.log"
                self.assertEqual(run("--undo-log", str(journal),
                                     str(directory / "site")).returncode, 0)
                # Named as the journal names it.
                target = pathlib.Path(os.path.realpath(page))
                result = run("--undo", str(journal),
                             env=fault_env(target, call, mode))
                self.assertEqual(other.read_bytes(), SPARSE)
                now = page.read_bytes()
                if mode == "page-cut" and not lease_granted(directory):
                    self.assertEqual((result.returncode, now), (0, data))
                    continue
                self.assert_box(result)
                if mode == "page-cut":
                    self.assertEqual(now.replace(b".png", b".jpg"), new(data))
                else:
                    self.assertEqual(now, data if mode == "eio" else new(data))
                self.assertEqual(run("--undo", str(journal)).returncode, 0)
                self.assertEqual(page.read_bytes(), data)

    def test_a_journal_that_cannot_be_synced_lets_nothing_be_written(self):
        """Write-ahead: a file is written only once its positions are in
        the journal for good. Here no sync of the journal succeeds, so every
        page of a walk fails, and each is left as it was. The journal's name
        may be a page's too."""
        for name in ("undo.log", "p0.htm"):
            with self.subTest(journal=name):
                directory = self.new_dir()
                pages = [self.put(f"site/d{i % 3}/p{i}.htm", PAGE, directory)
                         for i in range(40)]
                journal = self.put(name, b"", directory)
                result = run("-v", "--undo-log", str(journal),
                             str(directory / "site"),
                             env=fault_env(journal, "fdatasync", "eio"))
                self.assert_box(result)
                self.assertIn(b" in 0 files changed, ", result.stderr)
                # Each page names the journal's sync, not one of its own.
                for page in pages:
                    self.assertIn(b"%s: fdatasync(%s): Input/output error\n"
                                  % (bytes(page), bytes(journal)),
                                  result.stderr)
                self.assertEqual(
                    [p for p in pages if p.read_bytes() != PAGE], [])
