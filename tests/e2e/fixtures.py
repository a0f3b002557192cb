"""What the end-to-end tests share: the box's caption, a page with the bytes
it must become, the environment of a launch away from any display, and a
fresh directory per test."""

import os
import pathlib
import shutil
import tempfile
import unittest

CAPTION = "Even 100 lines of codes can bug"
PAGE = b'<img src="photo.png"> <link href="a.PNG"> x.pngs ..png\0\xff.png'
REWRITTEN = b'<img src="photo.jpg"> <link href="a.PNG"> x.jpgs ..jpg\0\xff.jpg'

# Without a terminal on a desktop the box would be a window; tests about the
# shell run the program away from any display.
NO_DISPLAY_ENV = {name: value for name, value in os.environ.items()
                  if name not in ("DISPLAY", "WAYLAND_DISPLAY")}


class TempDirCase(unittest.TestCase):
    """self.dir: a directory made for the test and removed after it."""

    def setUp(self):
        self.dir = self.new_dir()

    def new_dir(self):
        path = pathlib.Path(tempfile.mkdtemp(prefix="png2jpg-e2e-"))
        self.addCleanup(shutil.rmtree, path)
        return path

    def put(self, name, data=PAGE, directory=None):
        path = (directory or self.dir) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path
