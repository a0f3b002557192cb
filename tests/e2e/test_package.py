"""Tests of the .deb that cpack built: what it depends on, its man page,
licence and desktop entry; that installing it never makes the program the
default opener of any file, while the file managers' right-click entries
offer it; and, as root, that it installs and the installed command rewrites
a page. PNG2JPG_DEB_DIR is where the package was built."""

import configparser
import fcntl
import glob
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
# Where CTest's package.deb.build put it; by hand, the check build's.
DEB_DIR = pathlib.Path(os.environ.get(
    "PNG2JPG_DEB_DIR", SOURCE_DIR / "build" / "check" / "deb"))
RUNTIME = {"libc6", "libgcc-s1", "libstdc++6"}
# The image codecs of --convert, linked; and libpng's zlib, which a linker
# that does not drop unused libraries (clang's) names too.
CODECS = {"libpng16-16", "libjpeg62-turbo"}
ZLIB = "zlib1g"
# The files the program is for: pages, style sheets, scripts, data, images
# drawn as text, notes and dumps.
WEB_TYPES = ("text/html", "application/xhtml+xml", "text/css",
             "text/javascript", "application/javascript", "application/json",
             "application/sql", "image/svg+xml", "application/xml", "text/xml",
             "text/markdown", "text/plain")
# And folders, which are walked.
ACTION_TYPES = {*WEB_TYPES, "inode/directory"}
ACTION = "Point PNG references to JPEG"
CAREFUL_ACTION = "Point converted PNG references to JPEG"
# The conversion takes the PNG images of a selection too.
CONVERT_TYPES = {*ACTION_TYPES, "image/png"}
CONVERT_ACTION = "Convert PNG images to JPEG and point the pages at them"
# A smooth picture, as photographs are: worth converting.
PHOTO = ["-seed", "7", "-size", "320x240", "plasma:fractal", "-blur", "0x1"]
PAGE = b'<img src="a.png">'
INSTALL_LOCK = "/tmp/png2jpg-refs-install.lock"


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

    def test_depends_only_on_the_runtime_and_the_image_codecs(self):
        depends = output("dpkg-deb", "-f", self.deb, "Depends")
        names = {re.sub(r"\s*\(.*\)", "", item).strip()
                 for item in depends.split(",")}
        self.assertLessEqual({"libc6", *CODECS}, names)
        self.assertLessEqual(names, RUNTIME | CODECS | {ZLIB})

    def test_man_page_renders(self):
        page = self.tree / "usr/share/man/man1/png2jpg-refs.1"
        text = output("man", "-l", str(page), env={**os.environ, "MANWIDTH": "80"})
        for words in ("png2jpg-refs", "EXIT STATUS", "inode", "Even 100 lines"):
            self.assertIn(words, text)

    def test_desktop_entry_is_valid(self):
        entry = self.tree / "usr/share/applications/png2jpg-refs.desktop"
        output("desktop-file-validate", str(entry))
        group = key_file(entry)["Desktop Entry"]
        # Files as arguments: listed under "Open with other application".
        self.assertEqual(group["Exec"], "png2jpg-refs --text-only %F")
        self.assertEqual(group["NoDisplay"], "true")
        self.assertNotIn("MimeType", group)

    def test_licence_is_the_copyright_file(self):
        copyright_file = self.tree / "usr/share/doc/png2jpg-refs/copyright"
        self.assertEqual(copyright_file.read_bytes(),
                         (SOURCE_DIR / "LICENSE").read_bytes())

    def test_no_default_opener(self):
        # The package's files in a desktop of their own, beside an editor
        # that claims only text/plain, with the system's file types; the
        # caches built as the package's triggers would.
        root = pathlib.Path(tempfile.mkdtemp(prefix="png2jpg-xdg-"))
        self.addCleanup(shutil.rmtree, root)
        system = root / "system"
        (system / "mime/packages").mkdir(parents=True)
        shutil.copy("/usr/share/mime/packages/freedesktop.org.xml",
                    system / "mime/packages")
        output("update-mime-database", str(system / "mime"))
        (system / "applications").mkdir()
        (system / "applications/editor.desktop").write_text(
            "[Desktop Entry]\nType=Application\nName=Editor\n"
            "Exec=editor %F\nMimeType=text/plain;\n")
        for applications in (system / "applications",
                             self.tree / "usr/share/applications"):
            output("update-desktop-database", str(applications))
        for folder in ("data", "config", "config-dirs", "home"):
            (root / folder).mkdir()
        # GIO offers only programs it finds on the PATH.
        env = {**os.environ, "HOME": str(root / "home"),
               "PATH": f"{self.tree}/usr/bin:{os.environ['PATH']}",
               "XDG_DATA_HOME": str(root / "data"),
               "XDG_DATA_DIRS": f"{self.tree}/usr/share:{system}",
               "XDG_CONFIG_HOME": str(root / "config"),
               "XDG_CONFIG_DIRS": str(root / "config-dirs")}
        env.pop("XDG_CURRENT_DESKTOP", None)
        self.assertIn("editor.desktop", output("gio", "mime", "text/plain",
                                               env=env))
        for mime in CONVERT_TYPES:
            with self.subTest(mime):
                self.assertNotIn("png2jpg-refs",
                                 output("gio", "mime", mime, env=env))

    def test_dolphin_service_menus(self):
        # Beside the plain one, the careful mode one click away: only the
        # references whose .jpg exists. The conversion, offered on PNG
        # images too, is a menu of its own, as a menu's types are all its
        # entries'.
        for name, types, expected in (
                ("png2jpg-refs.desktop", ACTION_TYPES, {
                    ACTION: "png2jpg-refs --text-only %F",
                    CAREFUL_ACTION:
                        "png2jpg-refs --text-only --only-existing %F"}),
                ("png2jpg-refs-convert.desktop", CONVERT_TYPES, {
                    CONVERT_ACTION:
                        "png2jpg-refs --text-only --convert %F"})):
            with self.subTest(name):
                menu = self.tree / "usr/share/kio/servicemenus" / name
                # Dolphin's menus are of KDE's own type, Service, for which
                # the validator knows none of their keys: only that
                # complaint is accepted.
                result = subprocess.run(["desktop-file-validate", str(menu)],
                                        capture_output=True, text=True,
                                        timeout=120)
                complaints = [
                    line for line in result.stdout.splitlines()
                    if not re.search(r'key "(MimeType|Actions)" is present '
                                     r'in group "Desktop Entry", but the '
                                     r'type is "Service"', line)]
                self.assertEqual(complaints, [])
                menu = key_file(menu)
                self.assertEqual(menu["Desktop Entry"]["Type"], "Service")
                self.assertEqual(listed(menu["Desktop Entry"]["MimeType"]),
                                 types)
                actions = {
                    menu["Desktop Action " + action]["Name"]:
                    menu["Desktop Action " + action]["Exec"]
                    for action in listed(menu["Desktop Entry"]["Actions"])}
                self.assertEqual(actions, expected)

    def test_careful_nemo_action_changes_only_converted_references(self):
        action = key_file(self.tree / "usr/share/nemo/actions/"
                          "png2jpg-refs-converted.nemo_action")["Nemo Action"]
        self.assertEqual(action["Name"], CAREFUL_ACTION)
        self.assertEqual(listed(action["Mimetypes"]), ACTION_TYPES)
        work = pathlib.Path(tempfile.mkdtemp(prefix="png2jpg-nemo-"))
        self.addCleanup(shutil.rmtree, work)
        (work / "hero.jpg").write_bytes(b"\xff\xd8\0")
        page = work / "index.html"
        page.write_bytes(b'<img src="hero.png"> <img src="logo.png">')
        self.run_as_nemo(action, [page])
        self.assertEqual(page.read_bytes(),
                         b'<img src="hero.jpg"> <img src="logo.png">')

    def test_convert_nemo_action_converts_a_selection(self):
        action = key_file(self.tree / "usr/share/nemo/actions/"
                          "png2jpg-refs-convert.nemo_action")["Nemo Action"]
        self.assertEqual(action["Name"], CONVERT_ACTION)
        self.assertEqual(action["Selection"], "notnone")
        self.assertEqual(listed(action["Mimetypes"]), CONVERT_TYPES)
        # A selection of a folder, a page and the images it shows: the
        # photos become JPEG files, wherever they are, and the references
        # to them follow; the see-through logo stays a PNG, and so does its
        # reference.
        work = pathlib.Path(tempfile.mkdtemp(prefix="png2jpg-nemo-"))
        self.addCleanup(shutil.rmtree, work)
        (work / "blog").mkdir()
        images = {work / "my photo.png": [*PHOTO, "PNG24:"],
                  work / "blog/hero.png": [*PHOTO, "PNG24:"],
                  work / "logo.png": ["-size", "16x16", "xc:none", "PNG32:"]}
        for path, args in images.items():
            subprocess.run(["convert", *args[:-1], args[-1] + str(path)],
                           check=True, capture_output=True, timeout=60)
        pngs = {path: path.read_bytes() for path in images}
        page = work / "index.html"
        page.write_bytes(b'<img src="my%20photo.png"> <img src="logo.png">')
        post = work / "blog/post.html"
        post.write_bytes(b'<img src="hero.png">')
        self.run_as_nemo(action, [work / "blog", page, work / "my photo.png",
                                  work / "logo.png"])
        self.assertEqual(page.read_bytes(),
                         b'<img src="my%20photo.jpg"> <img src="logo.png">')
        self.assertEqual(post.read_bytes(), b'<img src="hero.jpg">')
        for path in ("my photo.jpg", "blog/hero.jpg"):
            self.assertEqual((work / path).read_bytes()[:3], b"\xff\xd8\xff")
        self.assertFalse((work / "logo.jpg").exists())
        self.assertEqual({path: path.read_bytes() for path in images}, pngs)

    def test_nemo_action_rewrites_a_selection(self):
        action = key_file(
            self.tree / "usr/share/nemo/actions/png2jpg-refs.nemo_action")
        action = action["Nemo Action"]
        self.assertEqual(action["Name"], ACTION)
        self.assertEqual(action["Selection"], "notnone")
        self.assertEqual(listed(action["Mimetypes"]), ACTION_TYPES)
        work = pathlib.Path(tempfile.mkdtemp(prefix="png2jpg-nemo-"))
        self.addCleanup(shutil.rmtree, work)
        pages = [work / "my page.html", work / "style.css"]
        for page in pages:
            page.write_bytes(PAGE)
        # Ctrl+A selects the images and documents too: they stay as they
        # are, whatever names they hold.
        binaries = {work / "photo.png": b"\x89PNG\r\n\x1a\n\0tEXt a.png",
                    work / "report.docx": b"PK\x03\x04\0word/media/a.png"}
        for path, data in binaries.items():
            path.write_bytes(data)
        self.run_as_nemo(action, [*pages, *binaries])
        for page in pages:
            self.assertEqual(page.read_bytes(), b'<img src="a.jpg">')
        for path, data in binaries.items():
            self.assertEqual(path.read_bytes(), data)

    def run_as_nemo(self, action, paths):
        """Runs the installed program as Nemo runs `action` on `paths`: %F
        becomes the paths, each in the action's quotes, and the line is
        split as a shell would."""
        quote = {"double": '"', "single": "'"}[action["Quote"]]
        line = action["Exec"].replace(
            "%F", " ".join(quote + str(path) + quote for path in paths))
        program, *args = shlex.split(line)
        self.assertEqual(program, "png2jpg-refs")
        subprocess.run([self.tree / "usr/bin/png2jpg-refs", *args],
                       check=True, timeout=30)

    # Installing changes the machine: only in CI, or when asked with
    # PNG2JPG_INSTALL_TEST=1, never for a developer who runs tests as root.
    @unittest.skipUnless(os.geteuid() == 0, "installing needs root")
    @unittest.skipUnless(os.environ.get("CI") == "true"
                         or os.environ.get("PNG2JPG_INSTALL_TEST") == "1",
                         "installs the package: only in CI or with "
                         "PNG2JPG_INSTALL_TEST=1")
    def test_installs_and_rewrites_from_path(self):
        # Another run on this machine, of another build tree, may install
        # the package too: one at a time, each until its removal. (CTest's
        # resource lock holds only within one run.)
        lock = open(INSTALL_LOCK, "a")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        output("dpkg", "-i", self.deb)
        self.addCleanup(output, "dpkg", "-r", "png2jpg-refs")
        self.assertEqual(shutil.which("png2jpg-refs"), "/usr/bin/png2jpg-refs")
        with tempfile.TemporaryDirectory() as work:
            page = pathlib.Path(work) / "index.html"
            page.write_bytes(PAGE)
            result = subprocess.run(["png2jpg-refs", str(page)],
                                    capture_output=True, timeout=30)
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (0, b"", b""))
            self.assertEqual(page.read_bytes(), b'<img src="a.jpg">')
        self.assertIn("png2jpg-refs", output("man", "png2jpg-refs"))


def key_file(path):
    """A desktop key file's groups; duplicate groups or keys fail."""
    parser = configparser.ConfigParser(interpolation=None, strict=True,
                                       delimiters=("=",), comment_prefixes=("#",))
    parser.optionxform = str
    parser.read_string(path.read_text(), str(path))
    return parser


def listed(value):
    """The items of a key file's list value, which ends with a ';'."""
    if not value.endswith(";"):
        raise AssertionError(f"{value!r} does not end with ';'")
    return set(value[:-1].split(";"))


if __name__ == "__main__":
    unittest.main()
