"""End-to-end tests: the built program, run as a user runs it from a shell.

"""

import fcntl
import os
import pathlib
import pty
import select
import shlex
import shutil
import signal
import struct
import subprocess
import termios
import time
import unittest

from fixtures import (CAPTION, EMULATOR, NO_DISPLAY_ENV as ENV, PAGE, PROGRAM,
                      PROMPT, REWRITTEN, AnotherUserCase, command, run)
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "splash.html"



class ShellCase(AnotherUserCase):
    def listing(self):
        return sorted(p.relative_to(self.dir) for p in self.dir.rglob("*"))

    def run_as_nobody(self, *paths):
        """Runs the program on paths as an unprivileged user (as root, mode
        bits would not bind)."""
        os.chmod(self.dir, 0o755)
        line = command(*map(str, paths))
        if os.geteuid() == 0:
            line = ["setpriv", "--reuid=nobody", "--regid=nogroup",
                    "--clear-groups", "--",
                    *command(*map(str, paths),
                             program=self.reachable(PROGRAM))]
        return subprocess.run(line, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30, env=ENV)


class Success(ShellCase):
    def test_rewrites_in_place_silently(self):
        path = self.put("index.htm", PAGE)
        link = self.dir / "link.htm"
        os.link(path, link)
        os.chmod(path, 0o640)
        before = os.stat(path)
        files = self.listing()

        self.assert_silent_success(run(str(path)))

        after = os.stat(path)
        self.assertEqual(path.read_bytes(), REWRITTEN)
        self.assertEqual(link.read_bytes(), REWRITTEN)
        self.assertEqual((after.st_ino, after.st_dev, after.st_nlink,
                          after.st_mode, after.st_size),
                         (before.st_ino, before.st_dev, before.st_nlink,
                          before.st_mode, before.st_size))
        self.assertEqual(self.listing(), files)

    def test_shipped_example_page(self):
        original = EXAMPLE.read_bytes()
        path = self.put("splash.html", original)
        self.assert_silent_success(run(str(path)))
        self.assertEqual(path.read_bytes(),
                         original.replace(b".png", b".jpg"))
        self.assertNotIn(b".png", path.read_bytes())

    def test_files_left_as_they_were(self):
        for name, data in (("empty.htm", b""), ("plain.css", b"a.PNG png .pn")):
            with self.subTest(name):
                path = self.put(name, data)
                self.assert_silent_success(run(str(path)))
                self.assertEqual(path.read_bytes(), data)

    def test_writable_file_of_another_user_without_references(self):
        # Only the owner may set the modification time alone; anyone who may
        # write the file may mark it modified.
        if os.geteuid() != 0:
            self.skipTest("needs root to run as another user")
        path = self.put("shared.css", b"a { color: red }")
        os.chmod(path, 0o666)
        os.utime(path, (1_000_000_000, 1_000_000_000))
        self.assert_silent_success(self.run_as_nobody(path))
        self.assertEqual(path.read_bytes(), b"a { color: red }")
        self.assertGreater(os.stat(path).st_mtime, time.time() - 3600)

    def test_path_with_blanks_as_one_argument(self):
        path = self.put("my site/my page.htm", PAGE)
        self.assert_silent_success(run("my site/my page.htm", cwd=self.dir))
        self.assertEqual(path.read_bytes(), REWRITTEN)

    def test_closed_standard_streams(self):
        # Some launchers and daemons start programs with standard streams
        # closed. No folder or file opened may take one's place, or the
        # listing and the summary would be written into it.
        if EMULATOR:
            self.skipTest("the emulator opens its own files in their place")
        site = self.dir / "site"
        page = PAGE.replace(b"\0", b" ")
        pages = [self.put(f"s{i % 10}/p{i}.html", page, site)
                 for i in range(300)]
        # What is closed, and the lines of the listing that stdout shows.
        for closed, lines in (("<&- >&-", 0), ("<&- >&- 2>&-", 0),
                              ("2>&-", 300)):
            with self.subTest(closed):
                result = subprocess.run(
                    ["sh", "-c", f'exec "$@" {closed}', "sh",
                     *command("-n", str(site))],
                    capture_output=True, timeout=60, env=ENV)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(len(result.stdout.splitlines()), lines)
                for path in pages:
                    self.assertEqual(path.read_bytes(), page, path)


class SeveralFiles(ShellCase):
    """One launch, several paths: each file on its own, one box at most."""

    def test_three_files(self):
        paths = [self.put(name, PAGE) for name in ("a.htm", "b.css", "c.js")]
        self.assert_silent_success(run(*map(str, paths)))
        for path in paths:
            self.assertEqual(path.read_bytes(), REWRITTEN)

    def test_one_missing_of_three(self):
        a, c = self.put("a.htm", PAGE), self.put("c.htm", PAGE)
        missing = self.dir / "b.htm"
        self.assert_box(run(str(a), str(missing), str(c)))
        self.assertEqual((a.read_bytes(), c.read_bytes()), (REWRITTEN, REWRITTEN))
        self.assertFalse(missing.exists())

    def test_one_read_only_of_three(self):
        paths = [self.put(name, PAGE) for name in ("a.htm", "b.htm", "c.htm")]
        for path in paths:
            os.chmod(path, 0o666)
        os.chmod(paths[1], 0o444)
        self.assert_box(self.run_as_nobody(*paths))
        self.assertEqual([p.read_bytes() for p in paths],
                         [REWRITTEN, PAGE, REWRITTEN])

    def test_words_are_never_joined(self):
        # "my page.htm" exists too, but the two arguments name two files.
        my, page = self.put("my", PAGE), self.put("page.htm", PAGE)
        joined = self.put("my page.htm", PAGE)
        self.assert_silent_success(run("my", "page.htm", cwd=self.dir))
        self.assertEqual((my.read_bytes(), page.read_bytes(), joined.read_bytes()),
                         (REWRITTEN, REWRITTEN, PAGE))

    def test_same_file_twice(self):
        path = self.put("a.htm", PAGE)
        self.assert_silent_success(run(str(path), str(path)))
        self.assertEqual(path.read_bytes(), REWRITTEN)


class Failure(ShellCase):
    def test_no_argument(self):
        self.assert_box(run(cwd=self.dir))
        self.assertEqual(self.listing(), [])

    def test_missing_path_is_not_created(self):
        self.assert_box(run(str(self.dir / "typo.htm")))
        self.assertEqual(self.listing(), [])

    def test_device(self):
        self.assert_box(run("/dev/null"))

    def test_pseudo_file_whose_length_says_nothing(self):
        # /proc says 0 bytes, and holds the process's name.
        holder = subprocess.Popen(["bash", "-c", "exec -a photo.png sleep 30"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        cmdline = f"/proc/{holder.pid}/cmdline"
        deadline = time.monotonic() + 10
        # Until the exec is done: bash's own command line names photo.png
        # too, and read while the exec runs, the file may read as empty.
        while not pathlib.Path(cmdline).read_bytes().startswith(
                b"photo.png\0"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.01)
        self.assert_box(run(cmdline))

    def test_file_size_limit_below_the_last_occurrence(self):
        # Written past the limit, the process would get SIGXFSZ; it must
        # refuse before it writes anything instead.
        data = (b"x" * 4093 + b".png") * 768  # 3 MiB
        path = self.put("dump.sql", data)
        result = subprocess.run(
            ["bash", "-c", 'ulimit -f 2048; exec "$@"', "bash",
             *command(str(path))],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30, env=ENV)
        self.assert_box(result)
        self.assertEqual(path.read_bytes(), data)

    def test_quote_characters_are_part_of_the_name(self):
        self.put("page.htm", PAGE)
        self.assert_box(run('"page.htm"', cwd=self.dir))
        self.assertEqual((self.dir / "page.htm").read_bytes(), PAGE)

    def test_box_into_a_pipe_whose_reader_has_gone(self):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = subprocess.run(command(str(self.dir / "typo.htm")),
                                    stdin=subprocess.DEVNULL, stderr=writer,
                                    stdout=subprocess.DEVNULL, timeout=30,
                                    env=ENV)
        finally:
            os.close(writer)
        self.assertEqual(result.returncode, 1)

    def test_tight_address_space_limit_is_the_box(self):
        # Too little memory for the buffers is a failure like any other,
        # never an abort; with enough, the page is rewritten.
        if EMULATOR:
            self.skipTest("under an emulator the limit is the emulator's")
        if b"__asan_init" in pathlib.Path(PROGRAM).read_bytes():
            self.skipTest("AddressSanitizer reserves more address space "
                          "than any such limit allows")
        for kib in range(2300, 3400, 24):
            with self.subTest(kib=kib):
                path = self.put("page.htm", PAGE)
                result = subprocess.run(
                    ["bash", "-c", f'ulimit -v {kib}; exec "$@"', "bash",
                     *command(str(path))],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                    env=ENV)
                if result.returncode == 0:
                    self.assertEqual(path.read_bytes(), REWRITTEN)
                elif result.returncode == 127:
                    pass  # too little to even load the program
                else:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(path.read_bytes(), PAGE)

    def test_read_only_file_for_an_unprivileged_user(self):
        path = self.put("page.htm", PAGE)
        os.chmod(path, 0o444)
        self.assert_box(self.run_as_nobody(path))
        self.assertEqual(path.read_bytes(), PAGE)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o444)


class Large(ShellCase):
    """Files far larger than the memory the program uses."""

    def sparse(self, name, size, occurrence_every=None):
        path = self.put(name, b"")
        with open(path, "r+b") as f:
            f.truncate(size)
            for offset in range(0, size, occurrence_every or size):
                f.seek(offset + 1000)
                f.write(b'<img src="a.png">' if occurrence_every else b"<p>")
        return path

    def run_measured(self, path):
        """Runs the program on path; returns its peak memory in KiB. GNU time
        measures it: a child of this Python process would be charged with
        the pages of Python itself, which it had until its exec."""
        report = self.dir / "peak"
        result = subprocess.run(
            ["/usr/bin/time", "-o", str(report), "-f", "%M", PROGRAM, str(path)],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120, env=ENV)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        return int(report.read_text().split()[-1])

    def test_nothing_to_replace_keeps_holes_and_blocks(self):
        path = self.sparse("dump.sql", 1 << 30)
        before = os.stat(path)
        # An access time after the modification time and less than a day
        # old, which reading leaves alone (relatime).
        accessed = int(time.time()) + 3600
        os.utime(path, (accessed, 1_000_000_000))
        self.run_measured(path)
        after = os.stat(path)
        self.assertEqual(after.st_blocks, before.st_blocks)
        self.assertEqual(after.st_size, 1 << 30)
        # Marked modified as a write would, the access time left alone.
        self.assertGreater(after.st_mtime, time.time() - 3600)
        self.assertEqual(after.st_atime, accessed)

    def test_dense_pieces_keep_their_holes(self):
        # Nine occurrences in each 256 KiB piece, each in a page of its own:
        # only those pages are written, and the holes between stay.
        mib = 1 << 20
        path = self.put("dump.sql", b"")
        with open(path, "r+b") as f:
            f.truncate(64 * mib)
            for piece in range(0, 64 * mib, 256 << 10):
                for k in range(9):
                    f.seek(piece + k * 20000)
                    f.write(b"a.png")
        blocks = os.stat(path).st_blocks
        self.run_measured(path)
        # Filled, the holes would add 60000 blocks; the file system's own
        # bookkeeping adds a few.
        self.assertLess(os.stat(path).st_blocks - blocks, 512)
        with open(path, "rb") as f:
            f.seek(256 << 10)
            self.assertEqual(f.read(5), b"a.jpg")

    def test_large_sparse_file_in_small_memory(self):
        mib = 1 << 20
        path = self.sparse("dump.sql", 512 * mib, occurrence_every=mib)
        blocks = os.stat(path).st_blocks
        peak_kib = self.run_measured(path)
        self.assertLess(peak_kib, 16 * 1024)
        with open(path, "rb") as f:
            for offset in (1000, 100 * mib + 1000, 511 * mib + 1000):
                f.seek(offset)
                self.assertEqual(f.read(17), b'<img src="a.jpg">')
            f.seek(0)
            self.assertEqual(f.read(1000), bytes(1000))
        # The holes stay holes: beyond the blocks that were there, at most
        # the file system's own bookkeeping (a few blocks of extents).
        self.assertLess(os.stat(path).st_blocks - blocks, 64)


class CopyOnWrite(ShellCase):
    """A real copy-on-write file system, full: a loop-mounted btrfs image,
    where an overwrite needs new space (as root; skipped where mounting is
    refused)."""

    def mount_btrfs(self):
        if os.geteuid() != 0:
            self.skipTest("mounting an image needs root")
        if shutil.which("mkfs.btrfs") is None:
            self.skipTest("mkfs.btrfs missing: scripts/install-deps native")
        image = self.dir / "btrfs.img"
        with open(image, "wb") as f:
            f.truncate(300 << 20)
        subprocess.run(["mkfs.btrfs", "-q", str(image)], check=True,
                       capture_output=True)
        mount = self.dir / "mnt"
        mount.mkdir()
        mounted = subprocess.run(["mount", "-o", "loop", str(image),
                                  str(mount)], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("mount refused here: "
                          + mounted.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", str(mount)], check=True)
        return mount

    def test_full_disk_leaves_every_occurrence_whole(self):
        # An occurrence's "pn" across every 4 KiB edge of an 8 MiB page, a
        # reflinked copy of it, and a disk filled up to the last few MiB: the
        # writes run out of space part-way, and each occurrence is still
        # old or new.
        mount = self.mount_btrfs()
        page = bytearray(b"".join(b'<img src="p%05d.png"> x\n' % i
                                  for i in range(400000))[:8 << 20])
        for edge in range(4096, len(page), 4096):
            page[edge - 2:edge + 2] = b".png"
        page = bytes(page)
        (mount / "original.htm").write_bytes(page)
        path = mount / "page.htm"
        subprocess.run(["cp", "--reflink=always", str(mount / "original.htm"),
                        str(path)], check=True)
        fill = mount / "fill"
        with open(fill, "wb") as f:
            try:
                while True:
                    f.write(bytes(1 << 20))
                    f.flush()
                    os.fsync(f.fileno())
            except OSError:
                pass
        for free_mib in (1, 2):
            with self.subTest(free_mib=free_mib):
                # One more MiB freed each time.
                os.truncate(fill, os.path.getsize(fill) - (1 << 20))
                os.sync()
                result = run(str(path))
                self.assertIn(result.returncode, (0, 1), result.stderr)
                after = path.read_bytes()
                self.assertEqual(after.count(b".jng"), 0)
                done = page.replace(b".png", b".jpg")
                self.assertEqual(len(after), len(page))
                self.assertTrue(all(now in (old, new) for old, now, new
                                    in zip(page, after, done)))


class Terminal(ShellCase):
    """Under a terminal the box waits for Enter, its OK button."""

    def spawn_on_terminal(self, *args, columns=80):
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        fcntl.ioctl(terminal, termios.TIOCSWINSZ,
                    struct.pack("HHHH", 24, columns, 0, 0))
        # In a session of its own with the terminal as its controlling
        # one, as a shell's foreground job has it.
        process = subprocess.Popen(
            command(*args), stdin=terminal, stdout=subprocess.PIPE,
            stderr=terminal, env=ENV, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(terminal)
        self.addCleanup(process.kill)
        return process, controller

    def read_until(self, fd, text, seconds=10):
        seen = b""
        deadline = time.monotonic() + seconds
        while text not in seen and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:  # EIO: every process let go of the terminal
                    break
                seen += chunk
        return seen.decode(errors="replace")

    def test_box_waits_for_enter(self):
        process, controller = self.spawn_on_terminal(str(self.dir / "missing"))
        shown = self.read_until(controller, b"[ OK ]")
        self.assertIn(CAPTION, shown)
        self.assertIn(PROMPT, shown)
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "ended before OK was pressed")
        os.write(controller, b"\n")
        self.assertEqual(process.wait(timeout=10), 1)
        self.assertEqual(process.stdout.read(), b"")

    def test_box_after_a_listing_does_not_wait(self):
        # The failures are named already, above the box: a run that lists
        # (-n, -v) ends at once.
        for option in ("-n", "-v"):
            with self.subTest(option):
                process, controller = self.spawn_on_terminal(
                    option, str(self.dir / "missing"))
                self.assertEqual(process.wait(timeout=10), 1)
                shown = self.read_until(controller, b"[ OK ]")
                self.assertIn("missing: open: No such file", shown)
                self.assertIn(CAPTION, shown)

    def test_box_fits_a_narrow_terminal(self):
        process, controller = self.spawn_on_terminal(str(self.dir / "missing"),
                                                     columns=40)
        shown = self.read_until(controller, b"[ OK ]")
        os.write(controller, b"\n")
        self.assertEqual(process.wait(timeout=10), 1)
        lines = [line for line in shown.splitlines() if line.strip()]
        self.assertGreater(len(lines), 7)  # the prompt took several lines
        for line in lines:
            self.assertLessEqual(len(line), 40, line)
        words = " ".join(line.strip("|+ -") for line in lines).split()
        text = " ".join(words)
        for part in (CAPTION, PROMPT, "/!\\", "[ OK ]"):
            self.assertIn(part, text)

    def test_background_job_does_not_wait(self):
        # In an interactive shell with job control, a background job that
        # read the terminal would be stopped: "Stopped (tty input)", 149.
        missing = self.dir / "missing"
        pid, controller = pty.fork()
        if pid == 0:
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"],
                       {**ENV, "PS1": "$ "})
        self.addCleanup(os.close, controller)
        self.addCleanup(lambda: os.waitpid(pid, 0))
        self.addCleanup(os.kill, pid, signal.SIGKILL)
        launch = " ".join(map(shlex.quote, command(str(missing))))
        os.write(controller, f"{launch} & wait $!; echo RC=$?\n".encode())
        seen = self.read_until(controller, b"RC=1\r\n", seconds=15)
        self.assertIn("RC=1\r\n", seen)
        self.assertIn(CAPTION, seen)

    def test_success_on_terminal_shows_nothing(self):
        path = self.put("page.htm", PAGE)
        process, controller = self.spawn_on_terminal(str(path))
        self.assertEqual(process.wait(timeout=10), 0)
        self.assertEqual(self.read_until(controller, b"\0", seconds=0.3), "")
        self.assertEqual(path.read_bytes(), REWRITTEN)


if __name__ == "__main__":
    unittest.main()
