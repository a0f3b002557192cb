"""Faults injected at the system-call boundary of the real program, through
a preloaded library (fault_shim-posix.cpp): each row names a call, how it
misbehaves, the page, and what the user must see. PNG2JPG_FAULT_SHIM names
the library."""

import os
import signal
import unittest

from fixtures import CHECK_BUILD, NO_DISPLAY_ENV, TempDirCase, run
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
    # A stop signal during the writes waits for them: the file is all new.
    ("pwrite", "sigterm", PAGE, KILLED, new(PAGE)),
    ("pwrite", "sigterm", SPARSE, KILLED, new(SPARSE)),
    # A write cut inside an occurrence, then a full disk: the occurrence is
    # put back, not left half changed.
    ("pwrite", "cut", PAGE, BOX, PAGE),
    ("pwrite", "cut", SPARSE, BOX, SPARSE),
]


class FaultTable(TempDirCase):
    def test_table(self):
        for call, mode, data, status, content in ROWS:
            with self.subTest(call=call, mode=mode, size=len(data)):
                directory = self.new_dir()
                page = self.put("index.htm", data, directory)
                env = dict(NO_DISPLAY_ENV)
                env.update(LD_PRELOAD=SHIM, PNG2JPG_FAULT_PATH=str(page),
                           PNG2JPG_FAULT_CALL=call, PNG2JPG_FAULT_MODE=mode,
                           ASAN_OPTIONS="verify_asan_link_order=0")
                result = run(str(page), env=env)
                if status == BOX:
                    self.assert_box(result)
                else:
                    self.assertEqual((result.returncode, result.stdout,
                                      result.stderr), (status, b"", b""))
                self.assertEqual(page.read_bytes(), content)
                self.assertEqual(sorted(os.listdir(directory)), ["index.htm"])


if __name__ == "__main__":
    unittest.main()
