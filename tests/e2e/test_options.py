"""End-to-end tests of the command line's options: help, version, a dry
run, what was done and what failed, and standard input as a filter."""

import fcntl
import os
import subprocess
import time
import unittest

from fixtures import (NO_DISPLAY_ENV as ENV, PAGE, REWRITTEN, command, run)
from test_cli import ShellCase

VERSION = os.environ.get("PNG2JPG_VERSION", "1.0.0")
OLD = 1_000_000_000
TEXT = PAGE.replace(b"\0", b" ")  # a page as the walk rewrites it


def filter_run(*args, data=b"", **kwargs):
    return subprocess.run(command(*args), input=data, capture_output=True,
                          timeout=120, env=ENV, **kwargs)


class HelpAndVersion(ShellCase):
    def test_help(self):
        for option in ("-h", "--help", "--he"):
            with self.subTest(option):
                result = run(option)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.startswith(
                    b"Usage: png2jpg-refs [OPTION]... PATH...\n"))
                self.assertIn(b"man png2jpg-refs", result.stdout)

    def test_help_does_nothing_else(self):
        page = self.put("a.htm", PAGE)
        self.assertEqual(run("--help", str(page)).returncode, 0)
        self.assertEqual(page.read_bytes(), PAGE)

    def test_version(self):
        for option in ("-V", "--version"):
            with self.subTest(option):
                self.assertEqual(run(option).stdout,
                                 f"png2jpg-refs {VERSION}\n".encode())

    def test_help_names_what_the_man_page_documents(self):
        manual = (pathlib_root() / "docs" / "png2jpg-refs.1").read_text()
        for option in ("dry-run", "verbose", "ignore-case", "help", "version",
                       "diff", "color", "glob", "hidden", "no-ignore",
                       "text-only"):
            with self.subTest(option):
                self.assertIn(f"--{option}".encode(), run("--help").stdout)
                self.assertIn("\\-\\-" + option.replace("-", "\\-"), manual)


class ListingCase(ShellCase):
    def tree(self):
        site = self.dir / "site"
        files = {"index.html": TEXT, "css/style.css": b"url(a.png) url(b.png)",
                 "plain.html": b"<p>nothing</p>", "photo.png": PAGE,
                 "new\nline.html": b"x.png"}
        for name, data in files.items():
            os.utime(self.put(name, data, site), (OLD, OLD))
        return site

    def state(self, root):
        return {p: (p.read_bytes(), os.stat(p).st_mtime_ns, os.stat(p).st_atime_ns)
                for p in root.rglob("*") if p.is_file()}

    def assert_box_after(self, result, lines):
        self.assertEqual(result.returncode, 1)
        text = result.stderr.decode()
        self.assertEqual(text.splitlines()[:len(lines)], lines)
        self.assertEqual(text.count("Even 100 lines of codes can bug"), 1)


class DryRun(ListingCase):
    def test_lists_what_would_change_and_touches_nothing(self):
        site = self.tree()
        before = self.state(site)
        result = run("-n", str(site))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode().splitlines(), [
            f"2\t{site}/css/style.css",
            f"4\t{site}/index.html",
            f"1\t{site}/new\\nline.html"])
        self.assertEqual(result.stderr,
                         b"png2jpg-refs: 7 references in 3 files would change,"
                         b" 0 files failed, skipped 1 binary\n")
        self.assertEqual(self.state(site), before)

    def test_a_lost_listing_is_a_failure(self):
        page = self.put("a.html", b"x.png")
        with open("/dev/full", "wb") as full:
            result = subprocess.run(command("-n", str(page)),
                                    stdin=subprocess.DEVNULL, stdout=full,
                                    stderr=subprocess.PIPE, timeout=30,
                                    env=ENV)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"png2jpg-refs: <stdout>: write: No space left on device",
                      result.stderr)
        self.assertEqual(result.stderr.count(b"Even 100 lines"), 1)

    def test_listing_comes_before_the_summary_in_one_stream(self):
        site = self.tree()
        result = subprocess.run(command("-n", str(site)),
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=30, env=ENV)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 4)
        self.assertTrue(lines[-1].startswith("png2jpg-refs: 7 references"))

    def test_nothing_to_change_is_silent(self):
        site = self.dir / "site"
        self.put("a.html", b"<p>nothing</p>", site)
        result = run("--dry-run", str(site / "a.html"))
        self.assertEqual((result.returncode, result.stdout), (0, b""))

    def test_what_would_stop_the_real_run_is_a_failure(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as another user")
        pages = self.dir / "pages"
        page = self.put("read-only.html", PAGE, pages)
        os.chmod(page, 0o444)
        os.chmod(pages, 0o755)
        missing = pages / "missing.html"
        before = self.state(pages)
        result = self.run_as_nobody("-n", page, missing)
        self.assert_box_after(result, [
            f"png2jpg-refs: {page}: faccessat: Permission denied",
            f"png2jpg-refs: {missing}: open: No such file or directory",
            "png2jpg-refs: 0 references in 0 files would change, 2 files failed"])
        self.assertEqual(self.state(pages), before)

    def test_opens_nothing_for_writing(self):
        """Neither a watcher of saves (inotify's close_write) nor a holder
        of a read lease hears of a dry run, named file or walked."""
        site = self.tree()
        page = site / "index.html"
        lease = os.open(page, os.O_RDONLY)
        self.addCleanup(os.close, lease)
        fcntl.fcntl(lease, fcntl.F_SETLEASE, fcntl.F_RDLCK)
        with Watcher(site) as watcher:
            for target in (page, site):
                with self.subTest(target=target):
                    started = time.monotonic()
                    result = run("-n", str(target))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(watcher.saved(), [])
        self.assertEqual(fcntl.fcntl(lease, fcntl.F_GETLEASE), fcntl.F_RDLCK)


class Watcher:
    """inotify on each folder of a tree, for the files closed after a write
    (IN_CLOSE_WRITE), through the C library."""
    IN_CLOSE_WRITE = 0x8

    def __init__(self, root):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK)
        for folder in [root, *[p for p in root.rglob("*") if p.is_dir()]]:
            self.libc.inotify_add_watch(self.fd, bytes(folder),
                                        self.IN_CLOSE_WRITE)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)

    def saved(self):
        try:
            return [os.read(self.fd, 65536)]
        except BlockingIOError:
            return []


class TextOnly(ListingCase):
    def test_named_binary_files_are_left_and_counted(self):
        page = self.put("a.html", b'<img src="a.png">')
        image = self.put("a.png", b"\x89PNG\r\n\x1a\n\0tEXt a.png")
        result = run("-v", "--text-only", str(page), str(image))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"png2jpg-refs: 1 reference in 1 file "
                         b"changed, 0 files failed, skipped 1 binary\n")
        self.assertEqual(image.read_bytes(), b"\x89PNG\r\n\x1a\n\0tEXt a.png")
        self.assertEqual(page.read_bytes(), b'<img src="a.jpg">')
        # Without it, a named file is rewritten whatever it holds.
        self.assertEqual(run(str(image)).returncode, 0)
        self.assertEqual(image.read_bytes(), b"\x89PNG\r\n\x1a\n\0tEXt a.jpg")


class Verbose(ListingCase):
    def test_lines_and_summary(self):
        site = self.tree()
        missing = self.dir / "missing.html"
        result = run("-v", str(site), str(missing))
        self.assertEqual(sorted(result.stdout.decode().splitlines()), [
            f"1\t{site}/new\\nline.html",
            f"2\t{site}/css/style.css",
            f"4\t{site}/index.html"])
        self.assert_box_after(result, [
            f"png2jpg-refs: {missing}: open: No such file or directory",
            "png2jpg-refs: 7 references in 3 files changed, 1 file failed, "
            "skipped 1 binary"])
        self.assertEqual((site / "css/style.css").read_bytes(),
                         b"url(a.jpg) url(b.jpg)")

    def test_without_options_nothing_new_is_printed(self):
        missing = self.dir / "missing.html"
        result = run(str(missing))
        self.assert_box(result)
        self.assertNotIn(b"No such file", result.stderr)


def any_case_reference(data):
    """Every .png in any case becomes .jpg, each letter in its case."""
    out = bytearray(data)
    at = 0
    while at + 4 <= len(out):
        if out[at] == ord(".") and bytes(out[at + 1:at + 4]).lower() == b"png":
            out[at + 1] = ord("j" if out[at + 1] == ord("p") else "J")
            out[at + 2] = ord("p" if out[at + 2] == ord("n") else "P")
            at += 4
        else:
            at += 1
    return bytes(out)


class IgnoreCase(ShellCase):
    FORMS = [b"." + bytes(c if (mask >> i) & 1 else c - 0x20
                          for i, c in enumerate(b"png"))
             for mask in range(8)]
    PAGE = b" ".join(b'<img src="IMG_%d%s">' % (i, form)
                     for i, form in enumerate(FORMS * 500)) + b" .pn .PN"

    def test_every_case_mix(self):
        page = self.put("page.html", self.PAGE)
        folder_page = self.put("site/IMG.HTML", self.PAGE)
        self.assert_silent_success(run("-i", str(page), str(folder_page.parent)))
        expected = any_case_reference(self.PAGE)
        self.assertEqual(page.read_bytes(), expected)
        self.assertEqual(folder_page.read_bytes(), expected)
        self.assertIn(b"IMG_1.jPG", expected)

    def test_without_it_only_lower_case(self):
        page = self.put("page.html", self.PAGE)
        self.assert_silent_success(run(str(page)))
        self.assertEqual(page.read_bytes(),
                         self.PAGE.replace(b".png", b".jpg"))

    def test_filter(self):
        result = filter_run("-i", "-", data=self.PAGE)
        self.assertEqual(result.stdout, any_case_reference(self.PAGE))


class CommandLineErrors(ShellCase):
    def test_unknown_option(self):
        for args, message in ((("-x", "a.htm"), "unknown option '-x'"),
                              (("--bogus",), "unknown option '--bogus'"),
                              (("-", "-"), "standard input '-' named twice")):
            with self.subTest(args):
                result = run(*args)
                self.assertEqual(result.returncode, 1)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(lines[:2], [f"png2jpg-refs: {message}",
                                             "Try 'png2jpg-refs --help'."])
                self.assertEqual(result.stderr.count(b"Even 100 lines"), 1)

    def test_path_that_looks_like_an_option_after_dashes(self):
        page = self.put("-x.html", PAGE)
        self.assert_silent_success(run("--", "-x.html", cwd=self.dir))
        self.assertEqual(page.read_bytes(), REWRITTEN)


class Filter(ShellCase):
    def test_standard_input_to_standard_output(self):
        result = filter_run("-", data=PAGE * 1000)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout, REWRITTEN * 1000)

    def test_filter_beside_files(self):
        page = self.put("a.htm", PAGE)
        result = filter_run(str(page), "-", data=b"x.png")
        self.assertEqual((result.returncode, result.stdout), (0, b"x.jpg"))
        self.assertEqual(page.read_bytes(), REWRITTEN)

    def test_closed_output_pipe_ends_quietly(self):
        # The reader takes a few bytes and goes: status 1, and no box.
        shell = subprocess.run(
            ["bash", "-c", '"$@" | head -c 10 >/dev/null; exit ${PIPESTATUS[0]}',
             "bash", *command("-")],
            capture_output=True, timeout=60, env=ENV,
            input=PAGE * 200000)
        self.assertEqual((shell.returncode, shell.stderr), (1, b""))

    def test_large_stream_in_constant_memory(self):
        # 256 MiB through the filter, a thousand of its pieces; its peak
        # memory stays small.
        if os.environ.get("PNG2JPG_EMULATOR"):
            self.skipTest("an emulated run of 256 MiB is slow")
        script = ('yes "<img src=\\"photo.png\\"> text text text" | head -c 256M'
                  ' | /usr/bin/time -f %M "$@" | tail -c 200')
        result = subprocess.run(["bash", "-c", script, "bash", *command("-")],
                                capture_output=True, timeout=600, env=ENV)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"photo.jpg", result.stdout)
        self.assertNotIn(b"photo.png", result.stdout)
        peak_kib = int(result.stderr.split()[-1])
        self.assertLess(peak_kib, 16 * 1024)


def pathlib_root():
    import pathlib
    return pathlib.Path(__file__).resolve().parents[2]


if __name__ == "__main__":
    unittest.main()
