"""End-to-end tests of the MSI: its tables, read with msiinfo, so that a
broken .wxs fails here and not for a user; and, under Wine in a fresh
prefix, what a user meets: the installed exe, its Send To shortcut and
right-click entries, which rewrite a page as Explorer would start them; the
same version installed again, the same version rebuilt and the other
architecture's package replacing it, a newer one replacing it, an older one
refused; and an uninstall that leaves nothing behind.

PNG2JPG_MSI names the package, PNG2JPG_MSI_STAGE the folder it was built in
(the packaged files and the icon), PNG2JPG_WXS its source, PNG2JPG_MSI_ARCH
wixl's architecture, PNG2JPG_VERSION the build's version; PNG2JPG_WINEARCH
and PNG2JPG_LAUNCH_EXE are as for the exe's tests.
"""

import getpass
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

import desktop
import wine
from fixtures import PAGE, TempDirCase

MSI = pathlib.Path(os.environ["PNG2JPG_MSI"])
STAGE = pathlib.Path(os.environ["PNG2JPG_MSI_STAGE"])
WXS = pathlib.Path(os.environ["PNG2JPG_WXS"])
MSI_ARCH = os.environ["PNG2JPG_MSI_ARCH"]
VERSION = os.environ["PNG2JPG_VERSION"]
ARCH = os.environ["PNG2JPG_WINEARCH"]
LAUNCHER = os.environ["PNG2JPG_LAUNCH_EXE"]
TOOLS = {"wixl": "wixl", "msiinfo": "msitools"}

EXTENSIONS = (".htm", ".html", ".css", ".js", ".json", ".svg", ".xml", ".md",
              ".txt")
# The right-click entries: one for each kind of page, one for folders.
ENTRY_KEYS = {**{extension: "Software\\Classes\\SystemFileAssociations\\"
                 + extension + "\\shell\\png2jpg-refs"
                 for extension in EXTENSIONS},
              "folder": "Software\\Classes\\Directory\\shell\\png2jpg-refs"}
ENTRY = "Point PNG references to JPEG"
SEND_TO = "PNG references to JPEG"
# Beside each, the careful mode: only the references whose .jpg exists.
CAREFUL_KEYS = {kind: key + "-converted" for kind, key in ENTRY_KEYS.items()}
CAREFUL_ENTRY = "Point converted PNG references to JPEG"
CAREFUL_SEND_TO = "Converted PNG references to JPEG"
# And the whole job, on PNG images too: they are converted.
CONVERT_KEYS = {**{kind: key + "-convert" for kind, key in ENTRY_KEYS.items()},
                ".png": "Software\\Classes\\SystemFileAssociations\\.png\\"
                "shell\\png2jpg-refs-convert"}
CONVERT_ENTRY = "Convert PNG images to JPEG and point the pages at them"
CONVERT_SEND_TO = "PNG images and references to JPEG"
INSTALL_FOLDER = "[INSTALLFOLDER]png2jpg-refs.exe"
COMMAND = f'"{INSTALL_FOLDER}" --text-only "%1"'
CAREFUL_COMMAND = f'"{INSTALL_FOLDER}" --text-only --only-existing "%1"'
CONVERT_COMMAND = f'"{INSTALL_FOLDER}" --text-only --convert "%1"'
# Each Send To shortcut's name and arguments.
SEND_TO_ARGUMENTS = {SEND_TO: "--text-only",
                     CAREFUL_SEND_TO: "--text-only --only-existing",
                     CONVERT_SEND_TO: "--text-only --convert"}
# A smooth picture, as photographs are: worth converting.
PHOTO = ["-seed", "7", "-size", "320x240", "plasma:fractal", "-blur", "0x1"]
HKCU = 1


def table(msi, name):
    """The rows of one of the package's tables, as dictionaries."""
    text = subprocess.run(["msiinfo", "export", str(msi), name], check=True,
                          capture_output=True, text=True, timeout=60).stdout
    columns, _types, _keys, *rows = text.split("\r\n" if "\r\n" in text
                                               else "\n")
    columns = columns.split("\t")
    return [dict(zip(columns, row.split("\t"))) for row in rows if row]


def build_msi(version, folder, out, arch=MSI_ARCH):
    subprocess.run(["wixl", "-a", arch, "-D", f"Version={version}",
                    "-D", "Win64=" + ("yes" if arch == "x64" else "no"),
                    "-o", str(out), str(WXS)],
                   cwd=folder, check=True, capture_output=True, timeout=120)


def other_arch():
    return "x86" if MSI_ARCH == "x64" else "x64"


class Tables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        desktop.require(TOOLS)

    def test_per_user_with_the_build_version(self):
        properties = {row["Property"]: row["Value"]
                      for row in table(MSI, "Property")}
        for name, value in (("ALLUSERS", "2"), ("MSIINSTALLPERUSER", "1"),
                            ("ProductVersion", VERSION),
                            ("ProductName", "png2jpg-refs"),
                            ("ARPPRODUCTICON", "png2jpg_refs.ico")):
            self.assertEqual(properties.get(name), value, name)
        # Never elevated: the package says it needs no administrator.
        summary = subprocess.run(["msiinfo", "suminfo", str(MSI)], check=True,
                                 capture_output=True, text=True,
                                 timeout=60).stdout
        word_count = int(re.search(r"^Source: (\d+)", summary, re.M)[1])
        self.assertTrue(word_count & 8, summary)

    def test_send_to_shortcut(self):
        shortcuts = {(shortcut["Directory_"], shortcut["Name"],
                      shortcut["Target"], shortcut["Arguments"],
                      shortcut["Icon_"])
                     for shortcut in table(MSI, "Shortcut")}
        self.assertEqual(shortcuts, {
            ("SendToFolder", name, INSTALL_FOLDER, arguments,
             "png2jpg_refs.ico")
            for name, arguments in SEND_TO_ARGUMENTS.items()})

    def test_components_differ_by_architecture(self):
        # Windows Installer keeps one component per GUID: the 32-bit and the
        # 64-bit package must not share one.
        other = pathlib.Path(tempfile.mkdtemp(prefix="png2jpg-msi-")) / "o.msi"
        self.addCleanup(shutil.rmtree, other.parent)
        build_msi(VERSION, STAGE, other, other_arch())
        ours, theirs = ({row["Component"]: row["ComponentId"]
                         for row in table(msi, "Component")}
                        for msi in (MSI, other))
        self.assertEqual(ours.keys(), theirs.keys())
        self.assertEqual(set(ours.values()) & set(theirs.values()), set())

    def test_right_click_entries(self):
        values = {(row["Key"], row["Name"]): row["Value"]
                  for row in table(MSI, "Registry")
                  if row["Root"] == str(HKCU)
                  and row["Key"].startswith("Software\\Classes\\")}
        expected = {}
        for keys, entry, command in ((ENTRY_KEYS, ENTRY, COMMAND),
                                     (CAREFUL_KEYS, CAREFUL_ENTRY,
                                      CAREFUL_COMMAND),
                                     (CONVERT_KEYS, CONVERT_ENTRY,
                                      CONVERT_COMMAND)):
            for key in keys.values():
                expected[(key, "")] = entry
                expected[(key, "Icon")] = INSTALL_FOLDER
                expected[(key + "\\command", "")] = command
        self.assertEqual(values, expected)


display = None
prefix = None


class UnderWine(TempDirCase):
    """One prefix for the whole life of the product in it."""

    @classmethod
    def setUpClass(cls):
        global display, prefix
        desktop.require({**desktop.TOOLS, **wine.TOOLS, **TOOLS})
        display = desktop.Display()
        try:
            prefix = wine.WinePrefix(display.env, ARCH)
        except BaseException:
            display.close()
            raise
        cls.users = prefix.dir / "drive_c/users"
        cls.profile = cls.users / getpass.getuser()
        cls.before = cls.snapshot()

    @classmethod
    def tearDownClass(cls):
        prefix.close()
        display.close()

    @classmethod
    def snapshot(cls):
        """Every file and folder of the users' tree, and every key and value
        under HKEY_CURRENT_USER\\Software."""
        files = {str(path.relative_to(cls.users))
                 for path in cls.users.rglob("*")}
        return files, set(reg("query", "HKCU\\Software", "/s").splitlines())

    def msiexec(self, *args):
        return subprocess.run(["wine", "msiexec", *args, "/qn"],
                              env=prefix.env, timeout=300,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode

    def installed_versions(self):
        """The version of each png2jpg-refs that Windows Installer lists
        under "Apps and features"."""
        text = reg("query", "HKLM\\Software\\Microsoft\\Windows\\"
                   "CurrentVersion\\Installer\\UserData", "/s")
        versions = []
        for block in text.split("\n\n"):
            values = dict(value_lines(block))
            if values.get("DisplayName") == "png2jpg-refs":
                versions.append(values.get("DisplayVersion"))
        return versions

    def test_install_use_upgrade_uninstall(self):
        folder = self.profile / "AppData/Local/Programs/png2jpg-refs"
        exe_name = ("C:\\users\\" + getpass.getuser()
                    + "\\AppData\\Local\\Programs\\png2jpg-refs\\"
                    "png2jpg-refs.exe")

        self.assertEqual(self.msiexec("/i", wine.windows_path(MSI)), 0)
        self.assertEqual((folder / "png2jpg-refs.exe").read_bytes(),
                         (STAGE / "png2jpg-refs.exe").read_bytes())
        for name in ("README.txt", "LICENSE.txt"):
            self.assertEqual((folder / name).read_bytes(),
                             (STAGE / name).read_bytes(), name)
        for name, arguments in SEND_TO_ARGUMENTS.items():
            with self.subTest(name):
                link = (self.profile / "AppData/Roaming/Microsoft/Windows/"
                        "SendTo" / (name + ".lnk")).read_bytes()
                for text in (exe_name, arguments):
                    self.assertTrue(text.encode() in link
                                    or text.encode("utf-16-le") in link, link)
        self.assertEqual(self.installed_versions(), [VERSION])

        # Each right-click entry, started as Explorer starts it: the command
        # from the registry, with the page's path for %1.
        for kind, key in ENTRY_KEYS.items():
            with self.subTest(kind):
                values, command = entry(key)
                self.assertEqual(values["(Default)"], ENTRY)
                self.assertEqual(values["Icon"], exe_name)
                self.assertEqual(command, f'"{exe_name}" --text-only "%1"')
                # A text page is rewritten, walked or named: the entries
                # leave a file that holds a NUL byte.
                text = PAGE.replace(b"\0", b" ")
                expected = text.replace(b".png", b".jpg")
                if kind == "folder":
                    target = self.new_dir() / "my site"
                    page = self.put("index.htm", text, target)
                else:
                    page = target = self.put("my page" + kind, text)
                line = command.replace("%1", wine.windows_path(target))
                self.assertEqual(launch(line), 0)
                self.assertEqual(page.read_bytes(), expected)

        # The careful entries beside them change only what was converted.
        for kind, key in CAREFUL_KEYS.items():
            with self.subTest("careful " + kind):
                values, command = entry(key)
                self.assertEqual(values["(Default)"], CAREFUL_ENTRY)
                self.assertEqual(
                    command, f'"{exe_name}" --text-only --only-existing "%1"')
                site = self.new_dir() / "my site"
                self.put("hero.jpg", b"\xff\xd8\0", site)
                text = b'<img src="hero.png"> <img src="logo.png">'
                page = self.put("index" + (".htm" if kind == "folder"
                                           else kind), text, site)
                target = site if kind == "folder" else page
                line = command.replace("%1", wine.windows_path(target))
                self.assertEqual(launch(line), 0)
                self.assertEqual(page.read_bytes(), text.replace(
                    b"hero.png", b"hero.jpg"))

        # The whole job's entries, on a site's folder: its photo becomes a
        # JPEG and the page follows. On the photo alone, it is converted; a
        # page alone names no image, so nothing is converted and it keeps
        # its reference.
        photo = self.new_dir() / "photo.png"
        subprocess.run(["convert", *PHOTO, "PNG24:" + str(photo)],
                       check=True, capture_output=True, timeout=60)
        photo = photo.read_bytes()
        text = b'<img src="photo.png">'
        repointed = text.replace(b"photo.png", b"photo.jpg")
        for kind, key in CONVERT_KEYS.items():
            with self.subTest("convert " + kind):
                values, command = entry(key)
                self.assertEqual(values["(Default)"], CONVERT_ENTRY)
                self.assertEqual(
                    command, f'"{exe_name}" --text-only --convert "%1"')
                site = self.new_dir() / "my site"
                png = self.put("photo.png", photo, site)
                page = self.put("index" + (kind if kind in EXTENSIONS
                                           else ".htm"), text, site)
                target = {"folder": site, ".png": png}.get(kind, page)
                line = command.replace("%1", wine.windows_path(target))
                self.assertEqual(launch(line), 0)
                self.assertEqual(page.read_bytes(),
                                 repointed if kind == "folder" else text)
                jpeg = site / "photo.jpg"
                self.assertEqual(jpeg.exists(), target != page)
                if jpeg.exists():
                    self.assertEqual(jpeg.read_bytes()[:3], b"\xff\xd8\xff")
                self.assertEqual(png.read_bytes(), photo)

        # Its Send To shortcut takes a selection in one launch, the page
        # and its image together: both are done.
        site = self.new_dir() / "my site"
        png = self.put("photo.png", photo, site)
        page = self.put("my page.htm", text, site)
        line = f'"{exe_name}" {SEND_TO_ARGUMENTS[CONVERT_SEND_TO]} ' + " ".join(
            f'"{wine.windows_path(path)}"' for path in (page, png))
        self.assertEqual(launch(line), 0)
        self.assertEqual(page.read_bytes(), repointed)
        self.assertEqual((site / "photo.jpg").read_bytes()[:3],
                         b"\xff\xd8\xff")

        # The same version again: still one product.
        self.assertEqual(self.msiexec("/i", wine.windows_path(MSI)), 0)
        self.assertEqual(self.installed_versions(), [VERSION])

        # The same version built again (a product code of its own) replaces
        # it; so does the 32-bit package over the 64-bit one, where a prefix
        # takes both. Each leaves one product, with its own files.
        rebuilds = [("rebuilt", MSI_ARCH)]
        if ARCH == "win64":
            rebuilds.append(("other architecture", other_arch()))
        for case, arch in rebuilds:
            with self.subTest(case):
                staged = self.new_dir() / "stage"
                shutil.copytree(STAGE, staged)
                for name in ("png2jpg-refs.exe", "README.txt"):
                    # Past a PE file's end, bytes are nobody's.
                    with open(staged / name, "ab") as f:
                        f.write(f"This is the {case} one.\r\n".encode())
                rebuilt = staged.parent / "rebuilt.msi"
                build_msi(VERSION, staged, rebuilt, arch)
                self.assertEqual(self.msiexec("/i", wine.windows_path(rebuilt)),
                                 0)
                self.assertEqual(self.installed_versions(), [VERSION])
                for name in ("png2jpg-refs.exe", "README.txt"):
                    self.assertEqual((folder / name).read_bytes(),
                                     (staged / name).read_bytes(), name)

        # A newer version replaces it, with its own files.
        major, minor, patch = map(int, VERSION.split("."))
        newer = f"{major}.{minor}.{patch + 1}"
        staged = self.new_dir() / "stage"
        shutil.copytree(STAGE, staged)
        with open(staged / "README.txt", "ab") as readme:
            readme.write(b"This is the newer one.\r\n")
        newer_msi = staged.parent / f"png2jpg-refs-{newer}.msi"
        build_msi(newer, staged, newer_msi)
        self.assertEqual(self.msiexec("/i", wine.windows_path(newer_msi)), 0)
        self.assertEqual(self.installed_versions(), [newer])
        self.assertEqual((folder / "README.txt").read_bytes(),
                         (staged / "README.txt").read_bytes())

        # The older one is refused, and the newer one stays.
        self.assertNotEqual(self.msiexec("/i", wine.windows_path(MSI)), 0)
        self.assertEqual(self.installed_versions(), [newer])
        self.assertEqual((folder / "README.txt").read_bytes(),
                         (staged / "README.txt").read_bytes())

        # Uninstalled: nothing of it is left.
        self.assertEqual(self.msiexec("/x", wine.windows_path(newer_msi)), 0)
        self.assertEqual(self.installed_versions(), [])
        files, keys = self.snapshot()
        self.assertEqual(files ^ self.before[0], set())
        self.assertEqual(sorted(line for line in keys ^ self.before[1]
                                if "png2jpg" in line.lower()
                                or "SystemFileAssociations" in line), [])


def reg(*args):
    """Runs reg.exe in the prefix, in the view of the prefix's own kind, and
    returns what it prints ("" for a key that is not there)."""
    view = ("/reg:64",) if ARCH == "win64" else ()
    return subprocess.run(["wine", "reg", *args, *view], env=prefix.env,
                          capture_output=True, text=True, timeout=120,
                          errors="replace").stdout.replace("\r\n", "\n")


def entry(key):
    """The values of a right-click entry's key under HKCU, and its
    command."""
    values = dict(value_lines(reg("query", "HKCU\\" + key)))
    command = dict(value_lines(reg("query", "HKCU\\" + key + "\\command")))
    return values, command["(Default)"]


def value_lines(text):
    """The (name, data) of each value that reg query lists."""
    for line in text.splitlines():
        match = re.match(r"^    (.+?)    REG_\w+    (.*)$", line)
        if match:
            yield match[1], match[2]


def launch(command_line):
    """Starts a command line exactly as given, as Explorer would, and returns
    its exit status."""
    process = prefix.popen(
        LAUNCHER, env={"PNG2JPG_LAUNCH_COMMAND_LINE": command_line})
    try:
        return process.wait(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()


if __name__ == "__main__":
    unittest.main()
