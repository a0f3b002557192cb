"""Tests of the .deb that cpack built: what it depends on, its man page and
desktop entry, and, as root, that it installs and the installed command
rewrites a page. PNG2JPG_DEB_DIR is where the package was built."""

import glob
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

# Where CTest's package.deb.build put it; by hand, the check build's.
DEB_DIR = pathlib.Path(os.environ.get(
    "PNG2JPG_DEB_DIR",
    pathlib.Path(__file__).resolve().parents[2] / "build" / "check" / "deb"))
RUNTIME = {"libc6", "libgcc-s1", "libstdc++6"}


def output(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True,
                          text=True, timeout=120, **kwargs).stdout


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        debs = glob.glob(str(DEB_DIR / "png2jpg-refs_*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one .deb in {DEB_DIR}: {debs}")
        cls.deb = debs[0]
        cls.tree = pathlib.Path(tempfile.mkdtemp(prefix="png2jpg-deb-"))
        output("dpkg-deb", "-x", cls.deb, str(cls.tree))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree)

    def test_depends_only_on_the_c_and_cxx_runtime(self):
        depends = output("dpkg-deb", "-f", self.deb, "Depends")
        names = {re.sub(r"\s*\(.*\)", "", item).strip()
                 for item in depends.split(",")}
        self.assertIn("libc6", names)
        self.assertLessEqual(names, RUNTIME)

    def test_man_page_renders(self):
        page = self.tree / "usr/share/man/man1/png2jpg-refs.1"
        text = output("man", "-l", str(page), env={**os.environ, "MANWIDTH": "80"})
        for words in ("png2jpg-refs", "EXIT STATUS", "inode", "Even 100 lines"):
            self.assertIn(words, text)

    def test_desktop_entry_is_valid(self):
        entry = self.tree / "usr/share/applications/png2jpg-refs.desktop"
        output("desktop-file-validate", str(entry))
        text = entry.read_text()
        self.assertIn("Exec=png2jpg-refs %F\n", text)
        self.assertIn("NoDisplay=true\n", text)
        for mime in ("text/html", "text/css", "application/javascript",
                     "application/json", "application/sql", "text/plain"):
            self.assertIn(mime + ";", text)

    # Installing changes the machine: only in CI, or when asked with
    # PNG2JPG_INSTALL_TEST=1, never for a developer who runs tests as root.
    @unittest.skipUnless(os.geteuid() == 0, "installing needs root")
    @unittest.skipUnless(os.environ.get("CI") == "true"
                         or os.environ.get("PNG2JPG_INSTALL_TEST") == "1",
                         "installs the package: only in CI or with "
                         "PNG2JPG_INSTALL_TEST=1")
    def test_installs_and_rewrites_from_path(self):
        output("dpkg", "-i", self.deb)
        self.addCleanup(output, "dpkg", "-r", "png2jpg-refs")
        self.assertEqual(shutil.which("png2jpg-refs"), "/usr/bin/png2jpg-refs")
        with tempfile.TemporaryDirectory() as work:
            page = pathlib.Path(work) / "index.html"
            page.write_bytes(b'<img src="a.png">')
            result = subprocess.run(["png2jpg-refs", str(page)],
                                    capture_output=True, timeout=30)
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (0, b"", b""))
            self.assertEqual(page.read_bytes(), b'<img src="a.jpg">')
        self.assertIn("png2jpg-refs", output("man", "png2jpg-refs"))


if __name__ == "__main__":
    unittest.main()
