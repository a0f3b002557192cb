"""What the end-to-end tests share: the program (PNG2JPG_REFS, run under the
command in PNG2JPG_EMULATOR where it is built for another processor) and the box's
texts (PNG2JPG_REFS_CONTACT is the address the build put in), a page with
the bytes it must become, the environment of a launch away from any display,
a fresh directory per test, a folder that any user may enter for the
runs as another user, and the checks of what a run shows."""

import os
import pathlib
import shlex
import shutil
import subprocess
import tempfile
import unittest

# Run by hand (python3 -m unittest test_cli.Success in this folder), the
# tests take the check build's program and files, and the address that the
# build puts in by default; CTest sets each of these.
ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK_BUILD = ROOT / "build" / "check"
PROGRAM = os.environ.get("PNG2JPG_REFS", str(CHECK_BUILD / "png2jpg-refs"))
EMULATOR = shlex.split(os.environ.get("PNG2JPG_EMULATOR", ""))
CAPTION = "Even 100 lines of codes can bug"
PROMPT = ("Parameter or disk error! Report to "
          + os.environ.get("PNG2JPG_REFS_CONTACT", "png2jpg-refs@example.org")
          + ".")
PAGE = b'<img src="photo.png"> <link href="a.PNG"> x.pngs ..png\0\xff.png'
REWRITTEN = b'<img src="photo.jpg"> <link href="a.PNG"> x.jpgs ..jpg\0\xff.jpg'

# Without a terminal on a desktop the box would be a window; tests about the
# shell run the program away from any display.
NO_DISPLAY_ENV = {name: value for name, value in os.environ.items()
                  if name not in ("DISPLAY", "WAYLAND_DISPLAY")}


def command(*args, program=PROGRAM):
    """The command that runs the program (or a copy of it) with args."""
    return [*EMULATOR, str(program), *args]


def run(*args, env=None, **kwargs):
    """Runs the program as from a shell with no input, away from a display."""
    return subprocess.run(command(*args), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30,
                          env=NO_DISPLAY_ENV if env is None else env, **kwargs)


class TempDirCase(unittest.TestCase):
    """self.dir: a directory made for the test and removed after it."""

    def setUp(self):
        self.dir = self.new_dir()

    def new_dir(self):
        path = pathlib.Path(tempfile.mkdtemp(prefix="png2jpg-e2e-"))
        self.addCleanup(shutil.rmtree, path)
        return path

    def assert_silent_success(self, result):
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"", b""))

    def assert_box(self, result):
        """Exactly one whole text box on standard error, nothing on standard
        output, status 1."""
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        text = result.stderr.decode(errors="replace")
        for part in (CAPTION, PROMPT, "/!\\", "[ OK ]"):
            self.assertEqual(text.count(part), 1, f"{part!r} in\n{text}")

    def put(self, name, data=PAGE, directory=None):
        path = (directory or self.dir) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path


# Trees deeper than a path the system takes, or than Python's recursion:
# made, read and removed one folder at a time, relative to the one above.
CHAIN = "d"  # the name of each folder of a chain


def _open_folder(name, dir_fd=None):
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=dir_fd)


def make_chain(top, depth, files, every=1):
    """Makes a chain of `depth` folders below the folder top, each named
    CHAIN in the one before, and puts the files {name: bytes} in top, in
    every `every`-th folder of the chain and in its last."""
    fd = _open_folder(top)
    try:
        for level in range(depth + 1):
            for name, data in files.items():
                if level % every != 0 and level != depth:
                    break
                out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                              0o644, dir_fd=fd)
                with os.fdopen(out, "wb") as f:
                    f.write(data)
            if level < depth:
                os.mkdir(CHAIN, dir_fd=fd)
                inner = _open_folder(CHAIN, dir_fd=fd)
                os.close(fd)
                fd = inner
    finally:
        os.close(fd)


def read_chain(top):
    """The files of a chain, as {name: bytes}, one dict per folder, top's
    first."""
    levels = []
    fd = _open_folder(top)
    try:
        while True:
            files = {}
            for name in os.listdir(fd):
                if name != CHAIN:
                    inner = os.open(name, os.O_RDONLY, dir_fd=fd)
                    with os.fdopen(inner, "rb") as f:
                        files[name] = f.read()
            levels.append(files)
            if CHAIN not in os.listdir(fd):
                return levels
            inner = _open_folder(CHAIN, dir_fd=fd)
            os.close(fd)
            fd = inner
    finally:
        os.close(fd)


def remove_chain(top):
    """Removes the chain below top, and what its folders hold, from the top
    down: each folder's subfolder is moved up into top before the folder is
    removed, as the system takes longer for a call the deeper it works."""
    fd = _open_folder(top)
    try:
        while CHAIN in os.listdir(fd):
            inner = _open_folder(CHAIN, dir_fd=fd)
            deeper = False
            try:
                for name in os.listdir(inner):
                    if name == CHAIN:
                        os.rename(CHAIN, CHAIN + ".up", src_dir_fd=inner,
                                  dst_dir_fd=fd)
                        deeper = True
                    else:
                        os.unlink(name, dir_fd=inner)
            finally:
                os.close(inner)
            os.rmdir(CHAIN, dir_fd=fd)
            if deeper:
                os.rename(CHAIN + ".up", CHAIN, src_dir_fd=fd, dst_dir_fd=fd)
    finally:
        os.close(fd)


class AnotherUserCase(TempDirCase):
    """For runs as another user: the build tree may lie where only its owner
    may enter (a home of mode 700, or a folder made by mktemp -d), so such
    runs take the program, and any library it preloads, from copies in a
    folder of the class's that any user may enter."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._shared = pathlib.Path(tempfile.mkdtemp(prefix="png2jpg-shared-"))
        cls.addClassCleanup(shutil.rmtree, cls._shared)
        cls._shared.chmod(0o755)

    @classmethod
    def reachable(cls, path):
        """A copy of the file at path, made once per class, that any user
        may read and run."""
        copy = cls._shared / pathlib.Path(path).name
        if not copy.exists():
            shutil.copy(path, copy)
            copy.chmod(0o755)
        return copy
