"""End-to-end tests of a folder given as a path: the walk rewrites exactly
the text files that need it, and leaves everything else (images, hidden
entries, links, files with nothing to change) exactly as it was, times
included."""

import os
import pathlib
import pwd
import shutil
import signal
import struct
import subprocess
import time
import unittest
import zlib

from fixtures import (EMULATOR, NO_DISPLAY_ENV, PAGE as NAMED_PAGE, PROGRAM,
                      TempDirCase, command, make_chain, read_chain,
                      remove_chain, run)
from test_cli import ShellCase

# A page as the walk finds them: text, without the NUL of the named page.
PAGE = NAMED_PAGE.replace(b"\0", b" ")
REWRITTEN = PAGE.replace(b".png", b".jpg")

OLD = 1_000_000_000  # a modification time long past, to see any change


def png_image(text):
    """A real 1x1 PNG image with a text chunk."""
    def chunk(kind, data):
        body = kind + data
        return (struct.pack(">I", len(data)) + body
                + struct.pack(">I", zlib.crc32(body)))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
            + chunk(b"tEXt", b"Source\0" + text)
            + chunk(b"IDAT", zlib.compress(b"\0\0"))
            + chunk(b"IEND", b""))


def jpeg_image(comment):
    """The frame of a JPEG file: its JFIF header and a comment."""
    return (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01"
            b"\x00\x00\xff\xfe" + struct.pack(">H", len(comment) + 2)
            + comment + b"\xff\xd9")


class Walk(ShellCase):
    def tree(self, files):
        """Writes {relative path: bytes}; every file gets an old time."""
        site = self.dir / "site"
        site.mkdir()
        for name, data in files.items():
            path = self.put(name, data, site)
            os.utime(path, (OLD, OLD))
        return site

    def snapshot(self, root):
        return {p: (p.read_bytes(), os.stat(p).st_mtime_ns)
                for p in root.rglob("*") if p.is_file() and not p.is_symlink()
                and os.access(p.parent, os.X_OK)}

    def assert_changed_exactly(self, before, after, changed):
        for path, (data, mtime) in before.items():
            with self.subTest(str(path)):
                if path in changed:
                    self.assertEqual(after[path][0],
                                     data.replace(b".png", b".jpg"))
                else:
                    self.assertEqual(after[path], (data, mtime))

    def test_site_tree(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to set up files of another user")
        outside = self.dir / "outside"
        outside_page = self.put("page.html", PAGE, outside)
        site = self.tree({
            "index.html": PAGE,
            "about.html": b"<p>no images here, .PNG only</p>",
            "css/style.css": b"body { background: url(img/bg.png) }",
            "js/app.js": b"img.src = 'img/' + name + '.png';",
            "data/list.json": b'{"src": "img\\/a.png"}',
            "img/logo.svg": b'<svg><image href="logo.png"/></svg>',
            "img/photo.png": png_image(b"source.png"),
            "img/photo.jpg": jpeg_image(b"made from photo.png"),
            "img/bin.dat": b"x.png\0",
            ".git/config": b"[core] x = a.png",
            ".hidden.html": PAGE,
            "read-only-plain.html": b"<p>nothing</p>",
            "read-only-page.html": PAGE,
            "locked/page.html": PAGE,
        })
        (site / "link-dir").symlink_to(outside)
        (site / "link-page.html").symlink_to(outside_page)
        os.mkfifo(site / "pipe.html")
        shutil.chown(self.dir, "nobody")
        for path in [site, *site.rglob("*")]:
            os.lchown(path, pwd_uid("nobody"), -1)
        os.chmod(site / "read-only-plain.html", 0o444)
        os.chmod(site / "read-only-page.html", 0o444)
        before = self.snapshot(self.dir)
        os.chmod(site / "locked", 0)
        self.addCleanup(os.chmod, site / "locked", 0o755)

        result = self.run_as_nobody(site)

        os.chmod(site / "locked", 0o755)
        self.assert_box(result)
        changed = {site / name for name in (
            "index.html", "css/style.css", "js/app.js", "data/list.json",
            "img/logo.svg")}
        self.assert_changed_exactly(before, self.snapshot(self.dir), changed)
        self.assertEqual((site / "locked/page.html").read_bytes(), PAGE)
        self.assertEqual(outside_page.read_bytes(), PAGE)

    def test_clean_tree_is_silent(self):
        site = self.tree({"a/b/c/page.html": PAGE, "a/plain.css": b"x {}",
                          "z.png": png_image(b"x.png")})
        before = self.snapshot(site)
        self.assert_silent_success(run(str(site)))
        self.assert_changed_exactly(before, self.snapshot(site),
                                    {site / "a/b/c/page.html"})

    def test_folder_and_file_together_and_the_same_file_twice(self):
        site = self.tree({"a.html": PAGE, "sub/b.html": PAGE,
                          "bin.html": NAMED_PAGE})
        other = self.put("other.html", NAMED_PAGE)
        # A file named is rewritten whatever it holds; found, only text.
        self.assert_silent_success(
            run(str(site / "a.html"), str(site), str(other)))
        for path in (site / "a.html", site / "sub/b.html"):
            self.assertEqual(path.read_bytes(), REWRITTEN)
        self.assertEqual(other.read_bytes(),
                         NAMED_PAGE.replace(b".png", b".jpg"))
        self.assertEqual((site / "bin.html").read_bytes(), NAMED_PAGE)

    def test_named_link_to_a_folder_is_followed(self):
        site = self.tree({"a.html": PAGE})
        (self.dir / "link").symlink_to(site)
        self.assert_silent_success(run(str(self.dir / "link")))
        self.assertEqual((site / "a.html").read_bytes(), REWRITTEN)

    def test_tree_deeper_than_the_path_limit(self):
        # 40 levels of 120-byte names: 4840 bytes of path, more than the
        # system takes in one call; made and read relative to each folder.
        name = "d" * 120
        fd = os.open(self.dir, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(40):
            os.mkdir(name, dir_fd=fd)
            inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        page = os.open("page.html", os.O_WRONLY | os.O_CREAT, 0o644,
                       dir_fd=fd)
        os.write(page, PAGE)
        os.close(page)
        self.assert_silent_success(run(str(self.dir)))
        page = os.open("page.html", os.O_RDONLY, dir_fd=fd)
        self.assertEqual(os.read(page, 1000), REWRITTEN)
        os.close(page)
        os.close(fd)

    def test_folder_reached_again_through_a_bind_mount(self):
        site = self.tree({"a/page.html": PAGE})
        loop = site / "a" / "loop"
        loop.mkdir()
        mounted = subprocess.run(["mount", "--bind", str(site), str(loop)],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("mount --bind refused: " + mounted.stderr.decode())
        self.addCleanup(subprocess.run, ["umount", "-l", str(loop)])
        self.assert_silent_success(run(str(site)))
        self.assertEqual((site / "a/page.html").read_bytes(), REWRITTEN)


class WalkStopped(ShellCase):
    def test_stop_signal_waits_for_the_file_being_written(self):
        # Many files, several written at once; wherever the signal lands,
        # each file is all old or all new.
        site = self.dir / "site"
        pages = [self.put(f"s{i % 20}/p{i}.html", PAGE * 200, site)
                 for i in range(600)]
        process = subprocess.Popen(command(str(site)),
                                   stdin=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(0.05)
        process.send_signal(signal.SIGTERM)
        self.assertIn(process.wait(timeout=60), (0, -signal.SIGTERM))
        for page in pages:
            self.assertIn(page.read_bytes(), (PAGE * 200, REWRITTEN * 200),
                          page)


@unittest.skipIf(EMULATOR, "the memory, stack and files would be the "
                 "emulator's")
class DeepTree(ShellCase):
    """Trees thousands of folders deep, walked within small limits on
    memory, open files and stack. Folders hold a page found before their
    subfolder and one found after it, which the walk reaches on its way
    back."""

    FILES = {"a.html": PAGE, "z.html": PAGE}

    def chain(self, depth, every):
        site = self.dir / "site"
        site.mkdir()
        self.addCleanup(remove_chain, site)
        make_chain(site, depth, self.FILES, every)
        return site

    def run_limited(self, limits, site):
        """Runs the program on site under the shell's ulimit options."""
        return subprocess.run(
            ["bash", "-c", f"ulimit {limits} && exec \"$@\"", "bash",
             PROGRAM, str(site)],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
            env=NO_DISPLAY_ENV)

    def assert_all_rewritten(self, site, depth, every):
        levels = read_chain(site)
        self.assertEqual(len(levels), depth + 1)
        rewritten = {name: data.replace(b".png", b".jpg")
                     for name, data in self.FILES.items()}
        for level, files in enumerate(levels):
            if level % every == 0 or level == depth:
                self.assertEqual(files, rewritten, f"level {level}")

    def test_memory_grows_with_the_depth_only(self):
        if b"__asan_init" in pathlib.Path(PROGRAM).read_bytes():
            self.skipTest("AddressSanitizer keeps the memory freed")
        site = self.chain(8000, every=100)
        report = self.dir / "peak"
        result = subprocess.run(
            ["/usr/bin/time", "-o", str(report), "-f", "%M", PROGRAM,
             str(site)],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
            env=NO_DISPLAY_ENV)
        self.assert_silent_success(result)
        self.assertLess(int(report.read_text().split()[-1]), 64 * 1024)
        self.assert_all_rewritten(site, 8000, every=100)

    def test_few_open_files(self):
        # The soft and the hard limit: nothing to raise.
        site = self.chain(500, every=1)
        self.assert_silent_success(self.run_limited("-n 64", site))
        self.assert_all_rewritten(site, 500, every=1)

    def test_few_open_files_across_many_folders(self):
        # Folders of more files than a batch, each with a subfolder: the
        # walk goes on listing while the workers hold files of earlier
        # folders open. Each of up to 15 threads has a file open, and 15
        # more are left for the rest.
        site = self.dir / "site"
        pages = []
        for d in range(20):
            for folder in (site / f"d{d:02}", site / f"d{d:02}" / "e"):
                folder.mkdir(parents=True)
                for i in range(30):
                    page = folder / f"p{i:02}.html"
                    page.write_bytes(b'<img src="x%d.png">\n' % i)
                    pages.append(page)
        processors = sorted(os.sched_getaffinity(0))[:15]
        result = subprocess.run(
            ["bash", "-c", f"ulimit -n {15 + len(processors)} && exec \"$@\"",
             "bash", PROGRAM, str(site)],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
            env=NO_DISPLAY_ENV,
            preexec_fn=lambda: os.sched_setaffinity(0, processors))
        self.assert_silent_success(result)
        self.assertEqual([str(p) for p in pages if b".png" in p.read_bytes()],
                         [])

    def test_small_stack(self):
        site = self.chain(5000, every=100)
        self.assert_silent_success(self.run_limited("-s 1024", site))
        self.assert_all_rewritten(site, 5000, every=100)


def pwd_uid(user):
    return pwd.getpwnam(user).pw_uid


if __name__ == "__main__":
    unittest.main()
