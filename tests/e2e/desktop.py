"""A headless X display for end-to-end tests of the warning box.

Xvfb gives the display; xdotool finds, focuses and keys windows; ImageMagick
takes screenshots; xev proves that no window was mapped. No window manager
runs, so windows are focused directly and keys go to the focused window.
"""

import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

TOOLS = {"Xvfb": "xvfb", "xdotool": "xdotool", "import": "imagemagick",
         "xev": "x11-utils"}


def require(tools):
    """Skips the tests when a tool is missing, except in CI, where they
    must run: there a missing tool is a failure."""
    missing = sorted({package for tool, package in tools.items()
                      if shutil.which(tool) is None})
    if not missing:
        return
    message = "missing tools; install: apt-get install " + " ".join(missing)
    if os.environ.get("CI") == "true":
        raise RuntimeError(message)
    raise unittest.SkipTest(message)


class Display:
    """An Xvfb server on a display number that it picks itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-noreset",
             "-screen", "0", "1024x768x24"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.env = {**os.environ, "DISPLAY": self.name}

    def close(self):
        self.server.terminate()
        self.server.wait(timeout=10)

    def run(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True,
                              text=True, timeout=30)

    def windows_named(self, title):
        """The visible windows whose title is exactly title."""
        pattern = "^" + re.escape(title) + "$"
        ids = self.run("xdotool", "search", "--onlyvisible", "--name",
                       pattern).stdout.split()
        return [wid for wid in ids
                if self.run("xdotool", "getwindowname", wid).stdout[:-1] == title]

    def visible_named_windows(self):
        ids = self.run("xdotool", "search", "--onlyvisible", "--name",
                       ".").stdout.split()
        return {wid: self.run("xdotool", "getwindowname", wid).stdout[:-1]
                for wid in ids}

    def wait_for_window(self, title, process, seconds=20):
        """Waits until a window titled title is visible; stops early if the
        process has ended. Returns the list of such windows."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = self.windows_named(title)
            if found or process.poll() is not None:
                return found
            time.sleep(0.05)
        return []

    def press_enter(self, wid):
        """Presses Enter in the window, as a user dismisses a box with OK."""
        self.run("xdotool", "windowfocus", "--sync", wid)
        self.run("xdotool", "key", "Return")

    def screenshot(self, wid, path, seconds=10):
        """Saves the window as a PNG once two shots in a row are the same
        and not blank: a window is mapped before it is painted."""
        geometry = dict(line.split("=") for line in self.run(
            "xdotool", "getwindowgeometry", "--shell", wid).stdout.split())
        crop = "{WIDTH}x{HEIGHT}+{X}+{Y}".format(**geometry)
        previous = None
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            shot = subprocess.run(
                ["import", "-window", "root", "-crop", crop, "+repage",
                 "png:-"], env=self.env, capture_output=True,
                timeout=30).stdout
            if shot and shot == previous and not self._blank(shot):
                with open(path, "wb") as out:
                    out.write(shot)
                return
            previous = shot
            time.sleep(0.1)
        raise AssertionError("no steady screenshot of window " + wid)

    def _blank(self, png):
        colours = subprocess.run(
            ["identify", "-format", "%k", "png:-"], input=png,
            capture_output=True, timeout=30).stdout
        return colours.strip() in (b"", b"1")

    @contextlib.contextmanager
    def watch_maps(self):
        """Records the windows mapped meanwhile; yields a list that holds
        one line per MapNotify once the block has ended."""
        log = tempfile.TemporaryFile()
        watcher = subprocess.Popen(["xev", "-root", "-event", "substructure"],
                                   env=self.env, stdout=log,
                                   stderr=subprocess.DEVNULL)
        maps = []
        try:
            time.sleep(0.3)  # until xev listens
            yield maps
            time.sleep(0.3)  # until late events are in
        finally:
            watcher.terminate()
            watcher.wait(timeout=10)
            log.seek(0)
            maps.extend(line for line in log.read().decode().splitlines()
                        if line.startswith("MapNotify"))
            log.close()
