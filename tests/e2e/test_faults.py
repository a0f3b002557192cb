"""Faults injected at the system-call boundary of the real program, through
a preloaded library (fault_shim-posix.cpp): each row names a call, how it
misbehaves, the page, and what the user must see. PNG2JPG_FAULT_SHIM names
the library."""

import fcntl
import os
import signal
import subprocess
import unittest

from fixtures import (CHECK_BUILD, NO_DISPLAY_ENV, PROGRAM, AnotherUserCase,
                      TempDirCase, command, run)
SHIM = os.environ.get("PNG2JPG_FAULT_SHIM",
                      str(CHECK_BUILD / "tests" / "e2e" / "libfault_shim.so"))
# Dense: written as spans, large enough that halving every transfer takes
# many calls.
PAGE = b"".join(b'<img src="p%05d.png"> .PNG x.pngs\n' % i for i in range(3000))
# Sparse: one small write per occurrence.
SPARSE = b"<p>" + b"x" * 70000 + b'<img src="a.png">' + b"y" * 9000 + b"b.png"
PLAIN = b"<p>no references, .PNG only</p>"


def new(page):
    return page.replace(b".png", b".jpg")


def edited(page, at):
    return page[:at] + b"X" + page[at + 1:]


# A filler byte amid the dense page's occurrences, for another program.
EDIT_AT = 1500 * 35
assert PAGE[EDIT_AT:EDIT_AT + 4] == b"<img"

# The dense page with an occurrence whose "pn" lies across the first 4 KiB
# edge, and none across the second.
STRADDLED = PAGE[:4094] + b".png" + PAGE[4098:]
assert STRADDLED[8190:8194] != b".png"


def lease_granted(directory):
    """Whether this process gets a write lease on a new file there, as the
    program asks for one."""
    probe = directory / "lease-probe"
    probe.write_bytes(b"x")
    fd = os.open(probe, os.O_RDWR)
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
        probe.unlink()


def each_old_or_new(before, after):
    """Every occurrence of before is whole in after, old or new, and no other
    byte has changed."""
    if len(before) != len(after):
        return False
    done = new(before)
    for at, (old, now, want) in enumerate(zip(before, after, done)):
        if old == want and (at == 0 or before[at - 1] == done[at - 1]):
            if now != old:
                return False
    at = before.find(b".png")
    while at >= 0:
        if after[at:at + 4] not in (b".png", b".jpg"):
            return False
        at = before.find(b".png", at + 4)
    return True


# What another program saves in place in the fault shim (kNewVersion).
NEW_VERSION = b"<p>a new version, saved in place</p>\n"

BOX, DONE, KILLED = 1, 0, -signal.SIGTERM
ROWS = [
    # call, mode, page, exit status, content afterwards
    ("open", "eio", PAGE, BOX, PAGE),
    ("fstat", "eio", PAGE, BOX, PAGE),
    ("pread", "eio", PAGE, BOX, PAGE),
    ("pwrite", "eio", PAGE, BOX, PAGE),
    ("pwrite", "eio", SPARSE, BOX, SPARSE),
    ("fdatasync", "eio", PAGE, BOX, new(PAGE)),  # written, but not surely kept
    ("futimens", "eio", PLAIN, BOX, PLAIN),
    ("close", "eio", PAGE, BOX, new(PAGE)),  # written, but the run still failed
    ("pread", "partial", PAGE, DONE, new(PAGE)),
    ("pwrite", "partial", PAGE, DONE, new(PAGE)),
    ("pwrite", "partial", SPARSE, DONE, new(SPARSE)),
    ("open", "eintr", PAGE, DONE, new(PAGE)),
    ("pread", "eintr", PAGE, DONE, new(PAGE)),
    ("pwrite", "eintr", PAGE, DONE, new(PAGE)),
    ("close", "eintr", PAGE, BOX, new(PAGE)),  # not retried: the fd is gone
    # Another program's edit of a byte that is not ".png" is kept.
    ("pread", "edit-at-end", PAGE, DONE, new(PAGE[:1] + b"X" + PAGE[2:])),
    # Cut short between the passes: nothing is written, no NUL appears.
    ("pread", "truncate-at-end", PAGE, BOX, PAGE[:len(PAGE) // 2]),
    ("pread", "truncate-at-end", SPARSE, BOX, SPARSE[:len(SPARSE) // 2]),
    # A new version saved in place, or the file emptied, between the
    # passes: nothing is written, the old bytes never come back.
    ("pread", "new-version-at-end", PAGE, BOX, NEW_VERSION),
    ("pread", "new-version-at-end", SPARSE, BOX, NEW_VERSION),
    ("pread", "emptied-at-end", PAGE, BOX, b""),
    ("pread", "emptied-at-end", SPARSE, BOX, b""),
    # A stop signal during the writes waits for them: the file is all new.
    ("pwrite", "sigterm", PAGE, KILLED, new(PAGE)),
    ("pwrite", "sigterm", SPARSE, KILLED, new(SPARSE)),
    # A write cut inside an occurrence, then a full disk: the occurrence is
    # put back, not left half changed.
    ("pwrite", "cut", PAGE, BOX, PAGE),
    ("pwrite", "cut", SPARSE, BOX, SPARSE),
    # Another program writes a byte amid the changes just before the first
    # write: its edit is kept.
    ("pwrite", "other-writer", PAGE, DONE, new(edited(PAGE, EDIT_AT))),
    ("pwrite", "other-writer", SPARSE, DONE, new(edited(SPARSE, 40000))),
]


def fault_env(page, call, mode, shim=SHIM):
    env = dict(NO_DISPLAY_ENV)
    env.update(LD_PRELOAD=str(shim), PNG2JPG_FAULT_PATH=str(page),
               PNG2JPG_FAULT_CALL=call, PNG2JPG_FAULT_MODE=mode,
               PNG2JPG_FAULT_OFFSET=str(EDIT_AT if len(page.read_bytes())
                                        == len(PAGE) else 40000),
               ASAN_OPTIONS="verify_asan_link_order=0")
    return env


class FaultTable(TempDirCase):
    def test_table(self):
        for call, mode, data, status, content in ROWS:
            with self.subTest(call=call, mode=mode, size=len(data)):
                directory = self.new_dir()
                page = self.put("index.htm", data, directory)
                result = run(str(page), env=fault_env(page, call, mode))
                if status == BOX:
                    self.assert_box(result)
                else:
                    self.assertEqual((result.returncode, result.stdout,
                                      result.stderr), (status, b"", b""))
                self.assertEqual(page.read_bytes(), content)
                self.assertEqual(sorted(os.listdir(directory)), ["index.htm"])

    def test_run_after_a_writeback_error_finishes_the_job(self):
        # The sync fails and the disk keeps the old bytes: the file's cached
        # pages are dropped, so the box is shown, the file reads as the disk
        # holds it, and a run after the disk is mended rewrites it all.
        for data in (PAGE, SPARSE):
            with self.subTest(size=len(data)):
                page = self.put("index.htm", data, self.new_dir())
                self.assert_box(run(str(page), env=fault_env(
                    page, "fdatasync", "writeback")))
                self.assertEqual(page.read_bytes(), data)
                self.assert_silent_success(run(str(page)))
                self.assertEqual(page.read_bytes(), new(data))


# Who runs the program: its owner, who gets a lease where the file system
# has them, or another user, who never does.
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class AsOwnerOrNot(AnotherUserCase):
    def launch(self, page, mode, owner):
        if owner:
            return run(str(page), env=fault_env(page, "pwrite", mode))
        if os.geteuid() != 0:
            self.skipTest("another user's run needs root (setpriv)")
        # The other user may write the file, and runs copies of the program
        # and the library that it may reach.
        for path in (page.parent, *page.parents):
            if str(path) in ("/", "/tmp"):
                break
            path.chmod(0o755)
        page.chmod(0o666)
        line = UNPRIVILEGED + command(str(page),
                                      program=self.reachable(PROGRAM))
        env = fault_env(page, "pwrite", mode, shim=self.reachable(SHIM))
        return subprocess.run(line,
                              stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60, env=env)

    def test_full_copy_on_write_disk(self):
        """A long write is cut at a page edge and every later write is
        refused, the mend too: each occurrence is still whole. Held by a
        lease, the changes are joined and the cut comes (the box); without
        one, each is a write of its own, reserved whole (done)."""
        for owner in (True, False):
            with self.subTest(owner=owner):
                directory = self.new_dir()
                page = self.put("index.htm", STRADDLED, directory)
                leased = owner and lease_granted(directory)
                result = self.launch(page, "page-cut", owner)
                content = page.read_bytes()
                if leased:
                    self.assert_box(result)
                    self.assertTrue(each_old_or_new(STRADDLED, content))
                    self.assertNotEqual(content, STRADDLED)
                else:
                    self.assert_silent_success(result)
                    self.assertEqual(content, new(STRADDLED))

    def test_other_writer(self):
        """Another program's edit amid the changes is kept, by whoever runs
        the program."""
        for owner in (True, False):
            with self.subTest(owner=owner):
                directory = self.new_dir()
                page = self.put("index.htm", PAGE, directory)
                result = self.launch(page, "other-writer", owner)
                self.assert_silent_success(result)
                self.assertEqual(page.read_bytes(),
                                 new(edited(PAGE, EDIT_AT)))

    def test_emptied_between_a_read_and_its_write(self):
        """Without a lease, another program empties the file in the moment
        between an occurrence's read and its write, which no write call can
        guard: the write lands past the new end, so the run fails with the
        box rather than reporting success, and the old bytes never come
        back. (Under a lease that program's truncate would wait.)"""
        for data in (PAGE, SPARSE):
            with self.subTest(size=len(data)):
                page = self.put("index.htm", data, self.new_dir())
                self.assert_box(
                    self.launch(page, "emptied-before-write", owner=False))
                content = page.read_bytes()
                self.assertLess(len(content), len(data))
                self.assertNotIn(b"<img", content)


if __name__ == "__main__":
    unittest.main()
