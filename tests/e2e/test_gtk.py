"""End-to-end tests of the desktop's warning box on Linux: started with no
terminal in a (headless) X display, a failing run shows one GTK dialog and
ends when OK is pressed; without GTK or a display it falls back to text.

PNG2JPG_SCREENSHOT_DIR names where the dialog's picture goes.
"""

import ctypes
import glob
import os
import pathlib
import socket
import subprocess
import tempfile
import time
import unittest

import desktop
from fixtures import CAPTION, CHECK_BUILD, PROGRAM, TempDirCase
SCREENSHOTS = pathlib.Path(os.environ.get("PNG2JPG_SCREENSHOT_DIR",
                                          str(CHECK_BUILD / "screenshots")))
# Keep GTK from waiting for an accessibility bus or a D-Bus session.
GTK_ENV = {"NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory",
           "GDK_BACKEND": "x11",
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}

display = None


def dead_display(case):
    """A display that takes connections and never answers, as a wedged X
    server or a stale forwarded display does: Unix sockets, abstract and in
    the X11 socket directory, that are listened on and never read. Returns
    its name; it goes away after the test."""
    directory = pathlib.Path(tempfile.gettempdir()) / ".X11-unix"
    directory.mkdir(mode=0o1777, exist_ok=True)
    for number in range(90, 200):
        path = directory / f"X{number}"
        if path.exists():
            continue
        abstract = socket.socket(socket.AF_UNIX)
        try:
            abstract.bind("\0" + str(path))
        except OSError:  # taken by a display of someone else's
            abstract.close()
            continue
        named = socket.socket(socket.AF_UNIX)
        named.bind(str(path))
        for listener in (abstract, named):
            listener.listen(16)
            case.addCleanup(listener.close)
        case.addCleanup(path.unlink)
        return f":{number}"
    raise RuntimeError("no free display number")


def setUpModule():
    global display
    desktop.require(desktop.TOOLS)
    try:
        ctypes.CDLL("libgtk-3.so.0")
    except OSError:
        desktop.require({"libgtk-3.so.0": "libgtk-3-0"})
    display = desktop.Display()


def tearDownModule():
    display.close()


class DesktopBox(TempDirCase):
    def setUp(self):
        super().setUp()
        self.missing = str(self.dir / "typo.htm")

    def start(self, *command, env=None):
        """Starts a command as a file manager does: no terminal anywhere."""
        env = {**display.env, **GTK_ENV, **(env or {})}
        env.pop("WAYLAND_DISPLAY", None)
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE,
                                   start_new_session=True)
        self.addCleanup(process.kill)
        return process

    def test_failure_shows_one_dialog_until_ok(self):
        process = self.start(PROGRAM, self.missing)
        boxes = display.wait_for_window(CAPTION, process)
        self.assertEqual(len(boxes), 1)
        self.assertEqual(display.visible_named_windows(), {boxes[0]: CAPTION})
        self.assertIsNone(process.poll(), "ended before OK was pressed")
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        display.screenshot(boxes[0], SCREENSHOTS / "linux-gtk-box.png")
        display.press_enter(boxes[0])
        out, err = process.communicate(timeout=30)
        self.assertEqual((process.returncode, out, err), (1, b"", b""))
        self.assertFalse(os.path.exists(self.missing))

    def test_falls_back_to_text_box(self):
        unused_display = ":" + str(int(display.name[1:]) + 1000)
        cases = [("no display", [PROGRAM, self.missing],
                  {"DISPLAY": unused_display})]
        if os.geteuid() == 0:  # GTK hidden from the loader in a mount namespace
            library = os.path.realpath(glob.glob("/usr/lib/*/libgtk-3.so.0")[0])
            cases.append(("GTK not loadable", [
                "unshare", "--mount", "--", "sh", "-c",
                'mount --bind /dev/null "$0" && exec "$@"', library,
                PROGRAM, self.missing], {}))
        for case, command, env in cases:
            with self.subTest(case):
                process = self.start(*command, env=env)
                out, err = process.communicate(timeout=30)
                self.assert_box(subprocess.CompletedProcess(
                    command, process.returncode, out, err))
                self.assertEqual(display.windows_named(CAPTION), [])

    def test_display_that_never_answers(self):
        started = time.monotonic()
        process = self.start(PROGRAM, self.missing,
                             env={"DISPLAY": dead_display(self)})
        out, err = process.communicate(timeout=30)
        self.assertLess(time.monotonic() - started, 15)
        self.assert_box(subprocess.CompletedProcess(
            process.args, process.returncode, out, err))

    def test_success_shows_no_window(self):
        page = self.put("index.htm", b'<img src="a.png">')
        with display.watch_maps() as maps:
            process = self.start(PROGRAM, str(page))
            out, err = process.communicate(timeout=30)
        self.assertEqual((process.returncode, out, err), (0, b"", b""))
        self.assertEqual(maps, [])
        self.assertEqual(page.read_bytes(), b'<img src="a.jpg">')


if __name__ == "__main__":
    unittest.main()
