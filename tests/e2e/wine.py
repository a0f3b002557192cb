"""A fresh Wine prefix for end-to-end tests of the Windows executables.

The prefix is made once per test run with plain wineboot, and its server is
started here so that it can be ended cleanly. Wine is told not to wait for
a window manager (none runs) and to draw window captions itself, so that a
screenshot shows the box's caption.
"""

import os
import pathlib
import shutil
import signal
import subprocess
import tempfile

TOOLS = {"wine": "wine", "wineserver": "wine", "wineboot": "wine"}

X11_SETTINGS = """REGEDIT4

[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]
"Managed"="N"
"Decorated"="N"
"""


def windows_path(path):
    """The path as the exe sees it: Wine's drive Z: is the root."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


class WinePrefix:
    def __init__(self, display_env, arch):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="png2jpg-wine-"))
        # WINEDEBUG and WINEDLLOVERRIDES come from the test preset, which
        # sets them for every test of a Windows build.
        self.env = {**display_env, "WINEPREFIX": str(self.dir),
                    "WINEARCH": arch}
        for setting in ("WINEDEBUG", "WINEDLLOVERRIDES"):
            if setting not in os.environ:
                raise RuntimeError(f"{setting} is not set: run the tests "
                                   "through their preset (ctest --preset)")
        self.server = subprocess.Popen(["wineserver", "-f", "-p"],
                                       env=self.env,
                                       stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        try:
            self.check("wineboot")
            settings = self.dir / "x11.reg"
            settings.write_text(X11_SETTINGS)
            self.check("wine", "regedit", "/S", windows_path(settings))
        except BaseException:
            self.close()
            raise

    def check(self, *command):
        subprocess.run(command, env=self.env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def popen(self, exe, *args, env=None):
        return subprocess.Popen(["wine", exe, *args],
                                env={**self.env, **(env or {})},
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def close(self):
        # SIGINT is what wineserver -k sends; SIGTERM would leave Wine's
        # services behind.
        # Debian's Wine keeps the server's socket in a folder of /tmp whose
        # name it notes in the prefix.
        note = self.dir / "wineserver"
        socket_name = note.read_text().strip() if note.is_file() else ""
        self.server.send_signal(signal.SIGINT)
        try:
            self.server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.server.kill()
        shutil.rmtree(self.dir, ignore_errors=True)
        if socket_name:
            shutil.rmtree(pathlib.Path("/tmp") / socket_name,
                          ignore_errors=True)
