"""Faults injected at the system-call boundary of the real program, through
a preloaded library (fault_shim-posix.cpp): each row names a call, how it
misbehaves, and what the user must see. PNG2JPG_REFS names the program,
PNG2JPG_FAULT_SHIM the library."""

import os
import subprocess
import unittest

from fixtures import CAPTION, NO_DISPLAY_ENV, TempDirCase

PROGRAM = os.environ["PNG2JPG_REFS"]
SHIM = os.environ["PNG2JPG_FAULT_SHIM"]
# Large enough that halving every transfer takes many calls.
PAGE = b"".join(b'<img src="p%05d.png"> .PNG x.pngs\n' % i for i in range(3000))
REWRITTEN = PAGE.replace(b".png", b".jpg")

BOX, DONE = 1, 0
ROWS = [
    # call, mode, exit status, content afterwards
    ("open", "eio", BOX, PAGE),
    ("fstat", "eio", BOX, PAGE),
    ("mmap", "eio", BOX, PAGE),  # no memory for the content
    ("read", "eio", BOX, PAGE),
    ("lseek", "eio", BOX, PAGE),
    ("write", "eio", BOX, PAGE),
    ("close", "eio", BOX, REWRITTEN),  # written, but the run still failed
    ("read", "partial", DONE, REWRITTEN),
    ("write", "partial", DONE, REWRITTEN),
    ("open", "eintr", DONE, REWRITTEN),
    ("read", "eintr", DONE, REWRITTEN),
    ("write", "eintr", DONE, REWRITTEN),
    ("close", "eintr", BOX, REWRITTEN),  # not retried: the fd is gone
]


class FaultTable(TempDirCase):
    def test_table(self):
        for call, mode, status, content in ROWS:
            with self.subTest(call=call, mode=mode):
                directory = self.new_dir()
                page = self.put("index.htm", PAGE, directory)
                env = dict(NO_DISPLAY_ENV)
                env.update(LD_PRELOAD=SHIM, PNG2JPG_FAULT_PATH=str(page),
                           PNG2JPG_FAULT_CALL=call, PNG2JPG_FAULT_MODE=mode,
                           ASAN_OPTIONS="verify_asan_link_order=0")
                result = subprocess.run([PROGRAM, str(page)], env=env,
                                        stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=30)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, b"")
                boxes = result.stderr.decode(errors="replace").count(CAPTION)
                self.assertEqual(boxes, 1 if status == BOX else 0, result.stderr)
                self.assertEqual(page.read_bytes(), content)
                self.assertEqual(sorted(os.listdir(directory)), ["index.htm"])


if __name__ == "__main__":
    unittest.main()
