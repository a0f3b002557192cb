"""End-to-end tests of the Windows exe, run under Wine in a headless X
display as a Windows user would meet it: no window on success, one native
warning box on failure, dismissed with OK.

PNG2JPG_REFS names the exe, PNG2JPG_LAUNCH_EXE the launcher that starts
it with a literal command line, PNG2JPG_WINEARCH the prefix's kind (win32 or
win64), PNG2JPG_SCREENSHOT_DIR where the box's picture goes.
"""

import os
import pathlib
import shutil
import subprocess
import unittest

import desktop
import wine
from fixtures import (CAPTION, PAGE, PROGRAM as EXE, REWRITTEN, TempDirCase,
                      make_chain, read_chain, remove_chain)

# Run by hand, PNG2JPG_REFS names the exe (say
# build/windows-x86_64/png2jpg-refs.exe) and the rest follow from it.
LAUNCHER = os.environ.get("PNG2JPG_LAUNCH_EXE", str(
    pathlib.Path(EXE).parent / "tests" / "e2e" / "launch.exe"))
ARCH = os.environ.get("PNG2JPG_WINEARCH",
                      "win32" if "i686" in str(EXE) else "win64")
SCREENSHOTS = pathlib.Path(os.environ.get(
    "PNG2JPG_SCREENSHOT_DIR", str(pathlib.Path(EXE).parent / "screenshots")))

# The longest command line Windows starts a program with, its NUL aside.
LONGEST_LINE = 32766

# Names a plain Win32 path would change: the walk and a named path must
# take each of them as it is.
LITERAL_NAMES = ("a.html", "a.html.", "a.html ", "sub/x.htm", "sub./x.htm",
                 "sub /x.htm", "CON", "nul.htm", "aux.html", "PRN.txt",
                 "com1.css", "LPT9", "conin$", "CONOUT$.js", "aux/x.htm")

display = None
prefix = None


def setUpModule():
    global display, prefix
    desktop.require({**desktop.TOOLS, **wine.TOOLS})
    display = desktop.Display()
    try:
        prefix = wine.WinePrefix(display.env, ARCH)
    except BaseException:
        display.close()
        raise


def tearDownModule():
    prefix.close()
    display.close()


class WindowsExe(TempDirCase):
    def finish(self, process, screenshot=None):
        """Lets the program run to its end. If the box comes up, checks that
        it is the only window, takes its picture when asked, and presses OK.
        Returns the exit status and how many boxes were seen."""
        boxes = display.wait_for_window(CAPTION, process)
        if boxes:
            self.assertEqual(display.visible_named_windows(), {boxes[0]: CAPTION})
            self.assertIsNone(process.poll(), "ended before OK was pressed")
            if screenshot:
                SCREENSHOTS.mkdir(parents=True, exist_ok=True)
                display.screenshot(boxes[0], SCREENSHOTS / screenshot)
            display.press_enter(boxes[0])
        return process.wait(timeout=30), len(boxes)

    def test_success_shows_no_window(self):
        page = self.put("index.htm")
        with display.watch_maps() as maps:
            status, boxes = self.finish(prefix.popen(EXE, wine.windows_path(page)))
        self.assertEqual((status, boxes), (0, 0))
        self.assertEqual(maps, [])
        self.assertEqual(page.read_bytes(), REWRITTEN)

    def test_failure_shows_one_box_until_ok(self):
        missing = self.dir / "typo.htm"
        for case, args, picture in (
                ("no argument", (), None),
                ("missing path", (wine.windows_path(missing),),
                 f"windows-{ARCH}-box.png")):
            with self.subTest(case):
                self.assertEqual(self.finish(prefix.popen(EXE, *args), picture),
                                 (1, 1))
        self.assertFalse(missing.exists())

    def test_literal_command_lines(self):
        # {a} and {b} have blanks in their names, {c} and {d} none; {x} is
        # missing.
        exe = wine.windows_path(EXE)
        folder, name = exe.rsplit("\\", 1)
        for case, line, rewritten in (
                # As cmd passes a partly quoted program path: the program is
                # named apart, the line left as typed.
                ("program path partly quoted, as from cmd",
                 '"{folder}"\\{name} {c}', "c"),
                ("program path partly quoted, then a quoted path",
                 '"{folder}"\\{name} "{a}"', "a"),
                ("quoted, as from Explorer", '"{exe}" "{a}"', "a"),
                ("unquoted with blanks", '{exe} {a}', "a"),
                ("several blanks between", '"{exe}"   "{a}"', "a"),
                ("quote and a blank after it", '"{exe}" "{a}" ', "a"),
                ("Explorer's drop of several", '"{exe}" "{a}" "{b}" "{c}"', "abc"),
                ("unquoted drop of several", '{exe} {c} {d}', "cd"),
                ("a missing word in a list", '"{exe}" "{a}" "{x}"', ""),
                ("unquoted, a missing word", '{exe} {c} {x}', "")):
            with self.subTest(case):
                directory = self.new_dir()
                pages = {key: self.put(name, directory=directory) for key, name in
                         (("a", "my page.htm"), ("b", "my other page.htm"),
                          ("c", "c.htm"), ("d", "d.htm"))}
                names = {key: wine.windows_path(path) for key, path in pages.items()}
                names["x"] = wine.windows_path(directory / "x.htm")
                command_line = line.format(exe=exe, folder=folder, name=name,
                                           **names)
                process = prefix.popen(
                    LAUNCHER, env={"PNG2JPG_LAUNCH_COMMAND_LINE": command_line,
                                   "PNG2JPG_LAUNCH_APPLICATION": exe})
                self.assertEqual(self.finish(process),
                                 (0, 0) if rewritten else (1, 1))
                for key, path in pages.items():
                    self.assertEqual(path.read_bytes(),
                                     REWRITTEN if key in rewritten else PAGE, key)
                self.assertFalse((directory / "x.htm").exists())

    def test_command_line_cut_at_the_system_limit(self):
        # Windows takes 32,767 characters with the NUL; Wine (and some
        # launchers) cut a longer line at 32,766 and start the program
        # anyway. What is left of a selection of files must not be read as
        # another: the folder before a cut after "S:\site\", the drive before
        # a cut after "S:", or the files before a cut at a word's end. A line
        # that long is taken as cut: the box, nothing rewritten.
        text = PAGE.replace(b"\0", b" ")
        drive = self.new_dir()
        letter = prefix.dir / "dosdevices" / "s:"
        letter.symlink_to(drive)
        self.addCleanup(letter.unlink)
        exe = wine.windows_path(EXE)
        for case, tail, length in (
                ("cut after a folder", "S:\\site\\", LONGEST_LINE),
                ("cut after a drive", "S:", LONGEST_LINE),
                ("cut at a word's end", "S:\\site\\last.htm", LONGEST_LINE),
                ("cut in a word", "S:\\site\\la", LONGEST_LINE),
                ("one character shorter", "S:\\site\\last.htm",
                 LONGEST_LINE - 1)):
            with self.subTest(case):
                site = drive / "site"
                shutil.rmtree(site, ignore_errors=True)
                head = f'"{exe}"'
                # Long names, so that the line takes fewer files, lengthened
                # in turn to make it exact.
                names = []
                while len(head) + sum(len(n) + 9 for n in names) + 1 + len(
                        tail) + 209 <= length:
                    names.append(f"{'p' * 192}{len(names):04}.htm")
                rest = length - (len(head) + sum(len(n) + 9 for n in names)
                                 + 1 + len(tail))
                for at in range(rest):
                    names[at % len(names)] = "x" + names[at % len(names)]
                line = " ".join([head, *(f"S:\\site\\{n}" for n in names),
                                 tail])
                self.assertEqual(len(line), length)
                pages = [self.put(name, text, site)
                         for name in (*names, "last.htm", "other.htm")]
                pages.append(self.put("root.htm", text, drive))
                process = prefix.popen(
                    LAUNCHER, env={"PNG2JPG_LAUNCH_COMMAND_LINE": line})
                whole = length < LONGEST_LINE
                self.assertEqual(self.finish(process),
                                 (0, 0) if whole else (1, 1))
                for page in pages:
                    rewritten = whole and page.name not in ("other.htm",
                                                            "root.htm")
                    self.assertEqual(
                        page.read_bytes(),
                        text.replace(b".png", b".jpg") if rewritten else text,
                        page.name)

    def test_dropped_folder(self):
        # A folder (with a blank in its name) alone, or with a file beside
        # it: its text files are rewritten; a binary image, a file marked
        # hidden and one whose name begins with "." are left alone.
        text = PAGE.replace(b"\0", b" ")
        exe = wine.windows_path(EXE)
        for case, line in (("a folder", '"{exe}" "{site}"'),
                           ("a folder and a file", '"{exe}" "{site}" "{file}"')):
            with self.subTest(case):
                directory = self.new_dir()
                site = directory / "my site"
                pages = [self.put(name, text, site)
                         for name in ("index.htm", "css/style.css")]
                kept = {self.put(name, data, site): data for name, data in (
                    ("img/photo.png", PAGE), ("hidden.htm", text),
                    (".draft.htm", text))}
                prefix.check("wine", "attrib", "+h",
                             wine.windows_path(site / "hidden.htm"))
                file = self.put("other.htm", directory=directory)
                command_line = line.format(exe=exe, site=wine.windows_path(site),
                                           file=wine.windows_path(file))
                process = prefix.popen(
                    LAUNCHER, env={"PNG2JPG_LAUNCH_COMMAND_LINE": command_line})
                self.assertEqual(self.finish(process), (0, 0))
                for page in pages:
                    self.assertEqual(page.read_bytes(),
                                     text.replace(b".png", b".jpg"), page)
                for path, data in kept.items():
                    self.assertEqual(path.read_bytes(), data, path)
                self.assertEqual(file.read_bytes(),
                                 REWRITTEN if "{file}" in line else PAGE)

    def test_dropped_folder_keeps_to_the_sites_own_files(self):
        # In a git work tree, what .gitignore leaves out is left, as on
        # Linux; the leading words --no-ignore and -g change that.
        text = PAGE.replace(b"\0", b" ")
        exe = wine.windows_path(EXE)
        for case, words, ignored_too, css_too in (
                ("ignore files", "", False, True),
                ("--no-ignore", "--no-ignore ", True, True),
                ("-g", "-g *.htm ", False, False)):
            with self.subTest(case):
                site = self.new_dir() / "site"
                (site / ".git").mkdir(parents=True)
                self.put(".gitignore", b"node_modules/\n", site)
                page = self.put("index.htm", text, site)
                css = self.put("css/style.css", text, site)
                ignored = self.put("node_modules/mime/types.htm", text, site)
                command_line = '"{}" {}"{}"'.format(
                    exe, words, wine.windows_path(site))
                process = prefix.popen(
                    LAUNCHER, env={"PNG2JPG_LAUNCH_COMMAND_LINE": command_line})
                self.assertEqual(self.finish(process), (0, 0))
                done = text.replace(b".png", b".jpg")
                self.assertEqual(page.read_bytes(), done)
                self.assertEqual(css.read_bytes(), done if css_too else text)
                self.assertEqual(ignored.read_bytes(),
                                 done if ignored_too else text)

    def test_a_run_with_a_journal_taken_back(self):
        # Through leading words, as a shortcut or a script would pass them:
        # the run journals its changes, and --undo puts every byte back.
        text = PAGE.replace(b"\0", b" ")
        site = self.new_dir() / "my site"
        pages = {self.put(name, data, site): data for name, data in (
            ("index.htm", text), ("css/style.css", b"url(a.png) a.PNG"))}
        journal = site.parent / "journal"
        exe = wine.windows_path(EXE)
        for line in ('"{}" --undo-log "{}" "{}"'.format(
                         exe, wine.windows_path(journal),
                         wine.windows_path(site)),
                     '"{}" --undo "{}"'.format(exe,
                                               wine.windows_path(journal))):
            process = prefix.popen(
                LAUNCHER, env={"PNG2JPG_LAUNCH_COMMAND_LINE": line})
            self.assertEqual(self.finish(process), (0, 0), line)
            if "--undo-log" in line:
                self.assertNotEqual(
                    (site / "index.htm").read_bytes(), text)
        for page, data in pages.items():
            self.assertEqual(page.read_bytes(), data, page)

    def test_names_the_classic_api_would_change(self):
        # A plain Win32 path drops a trailing dot or blank and opens a device
        # for CON, NUL, AUX and the like, also with an extension; each of
        # these is a file of its own, walked and named by its own name, in
        # a shallow folder and in one deeper than 260 characters.
        text = PAGE.replace(b"\0", b" ")
        for depth in ("", "/".join(["deeper than max path"] * 14)):
            for named in (None, "a.html.", "a.html ", "aux.html", "CON",
                          "sub.", "sub "):
                with self.subTest(depth=len(depth), named=named):
                    site = self.new_dir() / "site" / depth
                    pages = {name: self.put(name, text, site)
                             for name in LITERAL_NAMES}
                    target = site / named if named else site
                    self.assertEqual(self.finish(prefix.popen(
                        EXE, wine.windows_path(target))), (0, 0))
                    for name, page in pages.items():
                        chosen = named is None or name == named or (
                            name.startswith(named + "/"))
                        self.assertEqual(
                            page.read_bytes(),
                            text.replace(b".png", b".jpg") if chosen else text,
                            name)

    def test_system_entries_are_walked_hidden_ones_not(self):
        # As Explorer shows them: a file or folder marked system only is
        # shown; hidden ones, system or not, are not.
        text = PAGE.replace(b"\0", b" ")
        site = self.new_dir() / "site"
        rows = (("system.htm", "system.htm", ("+s",), True),
                ("system folder/a.htm", "system folder", ("+s",), True),
                ("hidden.htm", "hidden.htm", ("+h",), False),
                ("both.htm", "both.htm", ("+s", "+h"), False),
                ("both folder/a.htm", "both folder", ("+s", "+h"), False))
        pages = {}
        for name, marked, flags, walked in rows:
            pages[self.put(name, text, site)] = walked
            # Wine's attrib takes one flag a run.
            for flag in flags:
                prefix.check("wine", "attrib", flag,
                             wine.windows_path(site / marked))
        self.assertEqual(self.finish(prefix.popen(
            EXE, wine.windows_path(site))), (0, 0))
        for page, walked in pages.items():
            self.assertEqual(page.read_bytes(), text.replace(b".png", b".jpg")
                             if walked else text, page)

    def test_only_existing_as_the_first_word(self):
        # Before a dropped folder, and before several files: only the
        # reference whose .jpg exists changes.
        page = b'<img src="hero.png"> <img src="logo.png">'
        done = b'<img src="hero.jpg"> <img src="logo.png">'
        exe = wine.windows_path(EXE)
        for case, line in (
                ("a folder", '"{exe}" --only-existing "{site}"'),
                ("several files", '"{exe}" --only-existing "{a}" "{b}"')):
            with self.subTest(case):
                site = self.new_dir() / "my site"
                self.put("hero.jpg", b"\xff\xd8\0", site)
                a, b = (self.put(name, page, site)
                        for name in ("a page.htm", "b.htm"))
                command_line = line.format(
                    exe=exe, site=wine.windows_path(site),
                    a=wine.windows_path(a), b=wine.windows_path(b))
                process = prefix.popen(
                    LAUNCHER, env={"PNG2JPG_LAUNCH_COMMAND_LINE": command_line})
                self.assertEqual(self.finish(process), (0, 0))
                self.assertEqual((a.read_bytes(), b.read_bytes()), (done, done))

    def test_convert_with_the_systems_codecs(self):
        # WIC's decoder and encoder: the photo becomes a JPEG and its
        # reference follows; the see-through image stays a PNG, and so
        # does its reference; a cut PNG fails alone, with the box.
        site = self.new_dir() / "my site"
        site.mkdir()
        photo = ["-seed", "7", "-size", "320x240", "plasma:fractal", "-blur",
                 "0x1"]
        for name, args in (
                ("photo.png", [*photo, "PNG24:{}"]),
                ("hole.png", [*photo, "-alpha", "set", "-region", "1x1+5+5",
                              "-alpha", "transparent", "+region",
                              "PNG32:{}"])):
            subprocess.run(["convert", *args[:-1],
                            args[-1].format(site / name)],
                           check=True, capture_output=True, timeout=60)
        cut = (site / "photo.png").read_bytes()
        self.put("cut.png", cut[:len(cut) // 2], site)
        page = b'<img src="photo.png"><img src="hole.png"><img src="cut.png">'
        index = self.put("index.htm", page, site)
        # Under the pixel limit's leading word, every image is too large,
        # and kept.
        for arguments, status in (("--convert --max-pixels 10", (0, 0)),
                                  ("--convert --quality=90", (1, 1))):
            self.assertEqual(index.read_bytes(), page)
            self.assertFalse((site / "photo.jpg").exists())
            command_line = '"{}" {} "{}"'.format(
                wine.windows_path(EXE), arguments, wine.windows_path(site))
            process = prefix.popen(
                LAUNCHER, env={"PNG2JPG_LAUNCH_COMMAND_LINE": command_line})
            self.assertEqual(self.finish(process), status, arguments)
        self.assertEqual(index.read_bytes(),
                         page.replace(b"photo.png", b"photo.jpg"))
        self.assertEqual((site / "photo.jpg").read_bytes()[:3],
                         b"\xff\xd8\xff")
        self.assertLess((site / "photo.jpg").stat().st_size,
                        (site / "photo.png").stat().st_size * 0.9)
        self.assertFalse((site / "hole.jpg").exists())
        self.assertFalse((site / "cut.jpg").exists())

    def test_only_existing_finds_only_literal_names_within_the_root(self):
        # A backslash (also as %5c) is a separator to Windows, as to a
        # browser: it never climbs above the root, and within it finds
        # what a slash finds. A trailing dot is dropped by a plain path
        # and CON is the console: neither may find a .jpg.
        left = (b"..\\above.png", b"img\\..\\..\\above.png",
                b"%2e%2e%5cabove.png", b"img./in.png", b"con.png")
        page = b" ".join(b'<img src="%s">' % name
                         for name in (*left, b"img\\in.png", b"img/in.png"))
        site = self.new_dir() / "site"
        self.put("above.jpg", b"\xff\xd8\0", site.parent)
        self.put("img/in.jpg", b"\xff\xd8\0", site)
        index = self.put("index.htm", page, site)
        process = prefix.popen(LAUNCHER, env={
            "PNG2JPG_LAUNCH_COMMAND_LINE": '"{}" --only-existing "{}"'.format(
                wine.windows_path(EXE), wine.windows_path(site))})
        self.assertEqual(self.finish(process), (0, 0))
        self.assertEqual(index.read_bytes(),
                         page.replace(b'"img/in.png"', b'"img/in.jpg"')
                         .replace(b'"img\\in.png"', b'"img\\in.jpg"'))

    def test_file_larger_than_the_address_space(self):
        # 5 GiB, sparse, with occurrences across the 2 GiB and 4 GiB marks,
        # where 32-bit offsets and counts would overflow.
        path = self.put("dump.sql", b"")
        marks = (1 << 31, 1 << 32)
        with open(path, "r+b") as f:
            f.truncate(5 << 30)
            for mark in marks:
                f.seek(mark - 2)
                f.write(b".png")
            f.seek((5 << 30) - 4)
            f.write(b".png")
        status = self.finish(prefix.popen(EXE, wine.windows_path(path)))
        self.assertEqual(status, (0, 0))
        self.assertEqual(os.stat(path).st_size, 5 << 30)
        with open(path, "rb") as f:
            for offset in (*(mark - 2 for mark in marks), (5 << 30) - 4):
                f.seek(offset - 2)
                self.assertEqual(f.read(6), b"\0\0.jpg")

    def test_path_beyond_max_path(self):
        # Windows' classic limit is 260 characters; this one has about 300.
        folders = "/".join(["long folder name " + "x" * 40] * 5)
        page = self.put(folders + "/page.htm")
        path = wine.windows_path(page)
        self.assertGreater(len(path), 300)
        self.assertEqual(self.finish(prefix.popen(EXE, path)), (0, 0))
        self.assertEqual(page.read_bytes(), REWRITTEN)

    def test_name_outside_ascii(self):
        page = self.put("caf\u00e9 \u2713 \u65e5\u672c.htm")
        status = self.finish(prefix.popen(EXE, wine.windows_path(page)))
        self.assertEqual(status, (0, 0))
        self.assertEqual(page.read_bytes(), REWRITTEN)

    def test_deep_folder(self):
        # 150 folders, far more than the walk keeps open, and a path past
        # 260 characters: each folder's page found after its subfolder is
        # reached on the way back, through the folders the walk reopens.
        text = PAGE.replace(b"\0", b" ")
        site = self.dir / "site"
        site.mkdir()
        self.addCleanup(remove_chain, site)
        make_chain(site, 150, {"a.htm": text, "z.htm": text})
        self.assertEqual(self.finish(prefix.popen(
            EXE, wine.windows_path(site))), (0, 0))
        done = text.replace(b".png", b".jpg")
        self.assertEqual(read_chain(site),
                         [{"a.htm": done, "z.htm": done}] * 151)


if __name__ == "__main__":
    unittest.main()
