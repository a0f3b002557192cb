"""Faults injected at the system-call boundary of the real program, through
a preloaded library (fault_shim-posix.cpp): each row names a call, how it
misbehaves, the page, and what the user must see. PNG2JPG_FAULT_SHIM names
the library."""

import fcntl
import os
import pathlib
import signal
import subprocess
import time
import unittest

from fixtures import (CHAIN, CHECK_BUILD, NO_DISPLAY_ENV, PROGRAM, ROOT,
                      AnotherUserCase, TempDirCase, command, make_chain,
                      read_chain, remove_chain, run)
SHIM = os.environ.get("PNG2JPG_FAULT_SHIM",
                      str(CHECK_BUILD / "tests" / "e2e" / "libfault_shim.so"))
# Dense: written as spans, large enough that halving every transfer takes
# many calls.
PAGE = b"".join(b'<img src="p%05d.png"> .PNG x.pngs\n' % i for i in range(3000))
# Sparse: one small write per occurrence.
SPARSE = b"<p>" + b"x" * 70000 + b'<img src="a.png">' + b"y" * 9000 + b"b.png"
PLAIN = b"<p>no references, .PNG only</p>"


def new(page):
    return page.replace(b".png", b".jpg")


def edited(page, at):
    return page[:at] + b"X" + page[at + 1:]


# A filler byte amid the dense page's occurrences, for another program.
EDIT_AT = 1500 * 35
assert PAGE[EDIT_AT:EDIT_AT + 4] == b"<img"

# The dense page with an occurrence whose "pn" lies across the first 4 KiB
# edge, and none across the second.
STRADDLED = PAGE[:4094] + b".png" + PAGE[4098:]
assert STRADDLED[8190:8194] != b".png"


def lease_granted(directory):
    """Whether this process gets a write lease on a new file there, as the
    program asks for one."""
    probe = directory / "lease-probe"
    probe.write_bytes(b"x")
    fd = os.open(probe, os.O_RDWR)
    try:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
        probe.unlink()


def each_old_or_new(before, after):
    """Every occurrence of before is whole in after, old or new, and no other
    byte has changed."""
    if len(before) != len(after):
        return False
    done = new(before)
    for at, (old, now, want) in enumerate(zip(before, after, done)):
        if old == want and (at == 0 or before[at - 1] == done[at - 1]):
            if now != old:
                return False
    at = before.find(b".png")
    while at >= 0:
        if after[at:at + 4] not in (b".png", b".jpg"):
            return False
        at = before.find(b".png", at + 4)
    return True


# What another program saves in place in the fault shim (kNewVersion).
NEW_VERSION = b"<p>a new version, saved in place</p>\n"

BOX, DONE, KILLED = 1, 0, -signal.SIGTERM
ROWS = [
    # call, mode, page, exit status, content afterwards
    ("open", "eio", PAGE, BOX, PAGE),
    ("fstat", "eio", PAGE, BOX, PAGE),
    ("pread", "eio", PAGE, BOX, PAGE),
    ("pwrite", "eio", PAGE, BOX, PAGE),
    ("pwrite", "eio", SPARSE, BOX, SPARSE),
    ("fdatasync", "eio", PAGE, BOX, new(PAGE)),  # written, but not surely kept
    ("futimens", "eio", PLAIN, BOX, PLAIN),
    ("close", "eio", PAGE, BOX, new(PAGE)),  # written, but the run still failed
    ("pread", "partial", PAGE, DONE, new(PAGE)),
    ("pwrite", "partial", PAGE, DONE, new(PAGE)),
    ("pwrite", "partial", SPARSE, DONE, new(SPARSE)),
    ("open", "eintr", PAGE, DONE, new(PAGE)),
    ("pread", "eintr", PAGE, DONE, new(PAGE)),
    ("pwrite", "eintr", PAGE, DONE, new(PAGE)),
    ("close", "eintr", PAGE, BOX, new(PAGE)),  # not retried: the fd is gone
    # Another program's edit of a byte that is not ".png" is kept.
    ("pread", "edit-at-end", PAGE, DONE, new(PAGE[:1] + b"X" + PAGE[2:])),
    # Cut short between the passes: nothing is written, no NUL appears.
    ("pread", "truncate-at-end", PAGE, BOX, PAGE[:len(PAGE) // 2]),
    ("pread", "truncate-at-end", SPARSE, BOX, SPARSE[:len(SPARSE) // 2]),
    # A new version saved in place, or the file emptied, between the
    # passes: nothing is written, the old bytes never come back.
    ("pread", "new-version-at-end", PAGE, BOX, NEW_VERSION),
    ("pread", "new-version-at-end", SPARSE, BOX, NEW_VERSION),
    ("pread", "emptied-at-end", PAGE, BOX, b""),
    ("pread", "emptied-at-end", SPARSE, BOX, b""),
    # A stop signal during the writes waits for them: the file is all new.
    ("pwrite", "sigterm", PAGE, KILLED, new(PAGE)),
    ("pwrite", "sigterm", SPARSE, KILLED, new(SPARSE)),
    # A write cut inside an occurrence, then a full disk: the occurrence is
    # put back, not left half changed.
    ("pwrite", "cut", PAGE, BOX, PAGE),
    ("pwrite", "cut", SPARSE, BOX, SPARSE),
    # Another program writes a byte amid the changes just before the first
    # write: its edit is kept.
    ("pwrite", "other-writer", PAGE, DONE, new(edited(PAGE, EDIT_AT))),
    ("pwrite", "other-writer", SPARSE, DONE, new(edited(SPARSE, 40000))),
]


def fault_env(page, call, mode, shim=SHIM):
    env = dict(NO_DISPLAY_ENV)
    env.update(LD_PRELOAD=str(shim), PNG2JPG_FAULT_PATH=str(page),
               PNG2JPG_FAULT_CALL=call, PNG2JPG_FAULT_MODE=mode,
               PNG2JPG_FAULT_OFFSET=str(EDIT_AT if len(page.read_bytes())
                                        == len(PAGE) else 40000),
               ASAN_OPTIONS="verify_asan_link_order=0")
    return env


class FaultTable(TempDirCase):
    def test_table(self):
        for call, mode, data, status, content in ROWS:
            with self.subTest(call=call, mode=mode, size=len(data)):
                directory = self.new_dir()
                page = self.put("index.htm", data, directory)
                result = run(str(page), env=fault_env(page, call, mode))
                if status == BOX:
                    self.assert_box(result)
                else:
                    self.assertEqual((result.returncode, result.stdout,
                                      result.stderr), (status, b"", b""))
                self.assertEqual(page.read_bytes(), content)
                self.assertEqual(sorted(os.listdir(directory)), ["index.htm"])

    def test_a_failure_line_names_the_call(self):
        # Asked for (-v), a failure is told as the path, once, then the call
        # that failed and why.
        for call, mode, reason in (
                ("open", "eio", "Input/output error"),
                ("pwrite", "cut", "No space left on device"),
                ("fdatasync", "eio", "Input/output error")):
            with self.subTest(call=call, mode=mode):
                page = self.put("index.htm", PAGE, self.new_dir())
                result = run("-v", str(page), env=fault_env(page, call, mode))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode().splitlines()[0],
                                 f"png2jpg-refs: {page}: {call}: {reason}")

    def test_run_after_a_writeback_error_finishes_the_job(self):
        # The sync fails and the disk keeps the old bytes: the file's cached
        # pages are dropped, so the box is shown, the file reads as the disk
        # holds it, and a run after the disk is mended rewrites it all.
        for data in (PAGE, SPARSE):
            with self.subTest(size=len(data)):
                page = self.put("index.htm", data, self.new_dir())
                self.assert_box(run(str(page), env=fault_env(
                    page, "fdatasync", "writeback")))
                self.assertEqual(page.read_bytes(), data)
                self.assert_silent_success(run(str(page)))
                self.assertEqual(page.read_bytes(), new(data))


# Who runs the program: its owner, who gets a lease where the file system
# has them, or another user, who never does.
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class AsOwnerOrNot(AnotherUserCase):
    def launch(self, page, mode, owner):
        if owner:
            return run(str(page), env=fault_env(page, "pwrite", mode))
        if os.geteuid() != 0:
            self.skipTest("another user's run needs root (setpriv)")
        # The other user may write the file, and runs copies of the program
        # and the library that it may reach.
        for path in (page.parent, *page.parents):
            if str(path) in ("/", "/tmp"):
                break
            path.chmod(0o755)
        page.chmod(0o666)
        line = UNPRIVILEGED + command(str(page),
                                      program=self.reachable(PROGRAM))
        env = fault_env(page, "pwrite", mode, shim=self.reachable(SHIM))
        return subprocess.run(line,
                              stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60, env=env)

    def test_full_copy_on_write_disk(self):
        """A long write is cut at a page edge and every later write is
        refused, the mend too: each occurrence is still whole. Held by a
        lease, the changes are joined and the cut comes (the box); without
        one, each is a write of its own, reserved whole (done)."""
        for owner in (True, False):
            with self.subTest(owner=owner):
                directory = self.new_dir()
                page = self.put("index.htm", STRADDLED, directory)
                leased = owner and lease_granted(directory)
                result = self.launch(page, "page-cut", owner)
                content = page.read_bytes()
                if leased:
                    self.assert_box(result)
                    self.assertTrue(each_old_or_new(STRADDLED, content))
                    self.assertNotEqual(content, STRADDLED)
                else:
                    self.assert_silent_success(result)
                    self.assertEqual(content, new(STRADDLED))

    def test_other_writer(self):
        """Another program's edit amid the changes is kept, by whoever runs
        the program."""
        for owner in (True, False):
            with self.subTest(owner=owner):
                directory = self.new_dir()
                page = self.put("index.htm", PAGE, directory)
                result = self.launch(page, "other-writer", owner)
                self.assert_silent_success(result)
                self.assertEqual(page.read_bytes(),
                                 new(edited(PAGE, EDIT_AT)))

    def test_suspended_after_the_writes(self):
        """Ctrl-Z amid the writes suspends the program once the file is all
        new, never half way; continued, it ends as usual."""
        for data in (PAGE, SPARSE):
            with self.subTest(size=len(data)):
                page = self.put("index.htm", data, self.new_dir())
                # A group of its own, whose parent is in the session, so
                # that the suspend is not discarded as for an orphan.
                process = subprocess.Popen(
                    command(str(page)), env=fault_env(page, "pwrite", "sigtstp"),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, process_group=0)
                self.addCleanup(process.kill)
                deadline = time.monotonic() + 20
                stat = pathlib.Path(f"/proc/{process.pid}/stat")
                while stat.read_text().rsplit(")", 1)[1].split()[0] != "T":
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.01)
                self.assertEqual(page.read_bytes(), new(data))
                process.send_signal(signal.SIGCONT)
                out, err = process.communicate(timeout=20)
                self.assertEqual((process.returncode, out, err), (0, b"", b""))

    def test_lease_taken_away_while_stopped(self):
        """Stopped between the check that its lease stands and a joined
        write, for longer than the kernel lets a lease's break wait, the
        program resumes after another program was let in and wrote: that
        edit cannot be saved, but the run says what happened rather than
        reporting success or a misleading error."""
        if os.geteuid() != 0:
            self.skipTest("setting the lease-break time needs root")
        directory = self.new_dir()
        if not lease_granted(directory):
            self.skipTest("no leases on this file system")
        setting = pathlib.Path("/proc/sys/fs/lease-break-time")
        before = setting.read_text()
        setting.write_text("1\n")
        self.addCleanup(setting.write_text, before)
        page = self.put("index.htm", PAGE, directory)
        env = fault_env(page, "pwrite", "stopped-before-joined-write")
        result = run("-v", str(page), env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"another program was let in while the program was "
                      b"stopped", result.stderr)
        self.assertTrue(each_old_or_new(PAGE, page.read_bytes().replace(
            b"X", PAGE[EDIT_AT:EDIT_AT + 1])))

    def test_emptied_between_a_read_and_its_write(self):
        """Without a lease, another program empties the file in the moment
        between an occurrence's read and its write, which no write call can
        guard: the write lands past the new end, so the run fails with the
        box rather than reporting success, and the old bytes never come
        back. (Under a lease that program's truncate would wait.)"""
        for data in (PAGE, SPARSE):
            with self.subTest(size=len(data)):
                page = self.put("index.htm", data, self.new_dir())
                self.assert_box(
                    self.launch(page, "emptied-before-write", owner=False))
                content = page.read_bytes()
                self.assertLess(len(content), len(data))
                self.assertNotIn(b"<img", content)


class WalkAsked(TempDirCase):
    """A walk asked to stop stops after the files being written, and only
    when asked: a signal the caller ignores changes nothing. The signal
    comes just before the first write of one file of a folder."""
    FILES = 400
    AT = 10  # the file whose write raises the signal, in the walk's order
    # Files begun meanwhile, at most: one per thread, of which the walk has
    # one for each processor it may use (64 at most).
    THREADS = min(len(os.sched_getaffinity(0)), 64)

    def site(self, files=FILES):
        site = self.new_dir()
        pages = [self.put(f"p{i:03}.html", PAGE, site)
                 for i in range(files)]
        return site, pages

    def start(self, site, pages, mode, ignored=None, args=(), processors=None,
              at=AT, **kwargs):
        """processors: the processors the program may run on, as taskset
        leaves them; all of this one's unless given. at: the page whose
        write raises the signal."""
        env = fault_env(pages[at], "pwrite", mode)
        env["PNG2JPG_FAULT_PATH"] = str(pages[at])
        # How many files the walk had begun when the signal came.
        self.opened = self.new_dir() / "opened"
        env["PNG2JPG_FAULT_OPENED"] = str(self.opened)

        def set_up():
            if ignored:
                signal.signal(ignored, signal.SIG_IGN)
            if processors:
                os.sched_setaffinity(0, processors)
        return subprocess.Popen(
            command(*args, str(site)), env=env, stdin=subprocess.DEVNULL,
            preexec_fn=set_up, **kwargs)

    def new_ones(self, pages):
        """The pages rewritten; each of the others must be as it was."""
        done = []
        for page in pages:
            data = page.read_bytes()
            self.assertIn(data, (PAGE, new(PAGE)), page)
            done.append(data == new(PAGE))
        return done

    def test_an_ignored_signal_changes_nothing(self):
        for name in ("sighup", "sigint"):
            with self.subTest(name):
                site, pages = self.site()
                process = self.start(site, pages, name,
                                     ignored=getattr(signal, name.upper()),
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                out, err = process.communicate(timeout=60)
                self.assertEqual((process.returncode, out, err), (0, b"", b""))
                self.assertTrue(all(self.new_ones(pages)))

    def test_a_stop_signal_begins_no_more_files_and_keeps_the_listing(self):
        for name in ("sigint", "sighup", "sigterm"):
            with self.subTest(name):
                site, pages = self.site()
                log = self.new_dir() / "log"
                with open(log, "wb") as out:
                    process = self.start(site, pages, name, args=["-v"],
                                         stdout=out, stderr=subprocess.PIPE)
                    _, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode,
                                 -getattr(signal, name.upper()))
                done = self.new_ones(pages)
                # Those before it were begun before it, and are finished;
                # no more than one a thread was begun after it.
                self.assertTrue(all(done[:self.AT + 1]))
                begun = int(self.opened.read_text())
                self.assertLessEqual(sum(done), begun + self.THREADS)
                self.assertLess(sum(done), self.FILES)
                listed = log.read_bytes().splitlines()
                self.assertEqual(
                    listed, [b"%d\t%s" % (PAGE.count(b".png"), bytes(page))
                             for page, new_one in zip(pages, done)
                             if new_one])
                self.assertIn(b"references in %d files changed" % sum(done),
                              err)

    def test_a_stop_signal_lets_only_the_file_being_written_be_finished(self):
        """On one processor, a worker has read a folder's pages when the
        signal comes just before the first write of the first one: only that
        one is being written, so only it is finished and listed; the others,
        read and not yet written, stay as they were."""
        one = sorted(os.sched_getaffinity(0))[:1]
        for name in ("sigint", "sighup", "sigterm"):
            with self.subTest(name):
                site, pages = self.site(16)
                process = self.start(site, pages, name, args=["-v"],
                                     processors=one, at=0,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
                out, _ = process.communicate(timeout=60)
                self.assertEqual(process.returncode,
                                 -getattr(signal, name.upper()))
                self.assertEqual(self.new_ones(pages), [True] + [False] * 15)
                self.assertEqual(out, b"%d\t%s\n" % (
                    PAGE.count(b".png"), bytes(pages[0])))

    def test_a_stopped_walks_journal_is_as_the_man_page_documents(self):
        """On one processor, the signal comes before the first write of a
        group of 16 pages, all opened: the journal then tells of the 15 left
        unwritten. Its version, and every kind of record it holds, are the
        ones the man page's JOURNAL section describes, and the undo puts
        every page back."""
        one = sorted(os.sched_getaffinity(0))[:1]
        site, pages = self.site(16)
        log = self.new_dir() / "undo.log"
        process = self.start(site, pages, "sigterm",
                             args=["--undo-log", str(log)], processors=one,
                             at=0, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, -signal.SIGTERM)
        journal = log.read_bytes()
        version = int.from_bytes(journal[8:12], "little")
        kinds = set()
        at = 12
        while at < len(journal):
            kinds.add(journal[at])
            length, shift, at = 0, 0, at + 1
            while True:
                length |= (journal[at] & 0x7F) << shift
                shift, at = shift + 7, at + 1
                if journal[at - 1] < 0x80:
                    break
            at += length + 4
        self.assertIn(6, kinds)
        manual = (ROOT / "docs" / "png2jpg-refs.1").read_text()
        section = manual.split(".SH JOURNAL", 1)[1].split(".SH ", 1)[0]
        self.assertTrue(f"little-endian ({version})" in section,
                        f"the man page names no version {version}")
        for kind in sorted(kinds):
            with self.subTest(kind=kind):
                self.assertTrue(f".TP\n.B {kind}\n" in section,
                                f"the man page has no record kind {kind}")
        self.assertEqual(run("--undo", str(log)).returncode, 0)
        self.assertEqual([page.read_bytes() for page in pages], [PAGE] * 16)

    def test_a_walk_has_a_thread_for_each_processor_it_may_use(self):
        # Counted while Ctrl-Z holds the walk stopped: the walk's thread and
        # one for each processor that taskset leaves it. With few files,
        # every one is found and handed to the workers before the first
        # write: Ctrl-Z must stop the walk then too, not once it is done;
        # and so where it comes at the last file's write.
        usable = sorted(os.sched_getaffinity(0))
        for processors, files in ((usable[:1], self.FILES),
                                  (usable[:2], self.FILES),
                                  (usable, self.FILES), (usable, 40),
                                  (usable, self.AT + 1)):
            with self.subTest(processors=len(processors), files=files):
                site, pages = self.site(files)
                process = self.start(site, pages, "sigtstp",
                                     processors=processors,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL,
                                     process_group=0)
                self.addCleanup(process.kill)
                stat = pathlib.Path(f"/proc/{process.pid}/stat")
                deadline = time.monotonic() + 20
                while stat.read_text().rsplit(")", 1)[1].split()[0] != "T":
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.01)
                threads = len(os.listdir(f"/proc/{process.pid}/task"))
                process.send_signal(signal.SIGCONT)
                process.communicate(timeout=60)
                self.assertEqual(process.returncode, 0)
                self.assertEqual(threads, 1 + min(len(processors), 64))
                self.assertTrue(all(self.new_ones(pages)))

    def test_a_listing_whose_reader_has_gone_ends_the_walk(self):
        site, pages = self.site()
        process = self.start(site, pages, "none", args=["-v"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdout.readline()
        process.stdout.close()
        err = process.stderr.read()
        process.wait(timeout=60)
        process.stderr.close()
        # As a stop: the files begun are finished, and no box for nobody.
        self.assertEqual(process.returncode, 1, err)
        self.assertNotIn(b"[ OK ]", err)
        self.new_ones(pages)

    def test_hard_links_in_one_tree_are_rewritten_once(self):
        """Another name of a file being written is reached meanwhile by
        another thread: it is left, and its open never fails on (nor
        breaks) the lease of the writer."""
        for names in (["b.html", "c/d.html"],
                      [f"l{i:02}.html" for i in range(20)]):
            with self.subTest(links=len(names)):
                site = self.new_dir()
                first = self.put("a.html", PAGE, site)
                for name in names:
                    (site / name).parent.mkdir(exist_ok=True)
                    os.link(first, site / name)
                env = dict(NO_DISPLAY_ENV, LD_PRELOAD=SHIM,
                           PNG2JPG_FAULT_CALL="openat",
                           PNG2JPG_FAULT_MODE="late-others",
                           PNG2JPG_FAULT_PATH=str(first))
                result = run("-v", str(site), env=env)
                self.assertEqual(
                    (result.returncode, result.stdout, result.stderr),
                    (0, b"%d\t%s\n" % (PAGE.count(b".png"), bytes(first)),
                     b"png2jpg-refs: %d references in 1 file changed, "
                     b"0 files failed\n" % PAGE.count(b".png")))
                self.assertEqual(first.read_bytes(), new(PAGE))


class WalkWriteback(TempDirCase):
    def test_a_failed_sync_among_others_names_its_file(self):
        """The first file of a walk fails its sync, slowly, while the others
        of its batch wait for theirs and the other workers go on: that file
        is named, reads as the disk holds it, and counts as failed; every
        other one is done and listed, in the walk's order."""
        site = self.new_dir()
        pages = [self.put(f"p{i:03}.html", SPARSE, site) for i in range(300)]
        result = run("-v", str(site),
                     env=fault_env(pages[0], "fdatasync", "writeback"))
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(lines[0], f"png2jpg-refs: {pages[0]}: fdatasync: "
                         "Input/output error")
        self.assertTrue(lines[1].endswith(" in 299 files changed, 1 file "
                                          "failed"), lines[1])
        self.assertEqual(result.stdout.splitlines(),
                         [b"2\t%s" % bytes(page) for page in pages[1:]])
        self.assertEqual(pages[0].read_bytes(), SPARSE)
        for page in pages[1:]:
            self.assertEqual(page.read_bytes(), new(SPARSE), page)


class WalkKilled(TempDirCase):
    def test_undo_after_sigkill_puts_back_the_time_of_a_file_done(self):
        """On one processor, the walk is killed while the second of three
        pages waits for its sync, slowly: the first was written and synced
        before it, so the journal tells its time after the run, and the undo
        puts back its time from before the run as well as its bytes."""
        site = self.new_dir()
        before = 1577836800 * 10**9
        pages = [self.put(f"p{i}.html", SPARSE, site) for i in range(3)]
        for page in pages:
            os.utime(page, ns=(before, before))
        journal = self.new_dir() / "undo.log"
        one = sorted(os.sched_getaffinity(0))[:1]
        process = subprocess.Popen(
            command("--undo-log", str(journal), str(site)),
            env=fault_env(pages[1], "fdatasync", "writeback"),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            preexec_fn=lambda: os.sched_setaffinity(0, one))
        self.addCleanup(process.kill)
        deadline = time.monotonic() + 20
        while pages[1].read_bytes() != new(SPARSE):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.005)
        # Within the 200 ms that the second page's sync takes.
        time.sleep(0.05)
        process.kill()
        process.wait(timeout=60)
        self.assertEqual(pages[0].read_bytes(), new(SPARSE))
        result = run("--undo", str(journal))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(pages[0].read_bytes(), SPARSE)
        self.assertEqual(pages[0].stat().st_mtime_ns, before)


class EditedWhileSynced(TempDirCase):
    def test_an_edit_made_while_the_run_syncs_keeps_its_time_after_undo(self):
        """While the run waits 200 ms for the page's sync, another program
        edits the page elsewhere than its references: the undo puts back the
        references and keeps the edit, and leaves the page's time after the
        edit, which a deploy tool by time must see. As a walk's file and as
        a file named."""
        before = 1577836800 * 10**9
        for walked in (True, False):
            with self.subTest(walked=walked):
                site = self.new_dir()
                page = self.put("p.html", SPARSE, site)
                os.utime(page, ns=(before, before))
                journal = self.new_dir() / "undo.log"
                process = subprocess.Popen(
                    command("--undo-log", str(journal),
                            str(site if walked else page)),
                    env=fault_env(page, "fdatasync", "slow"),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
                self.addCleanup(process.kill)
                deadline = time.monotonic() + 20
                while page.read_bytes() != new(SPARSE):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.005)
                # Within the 200 ms that the sync takes.
                time.sleep(0.05)
                with open(page, "r+b") as other:
                    other.seek(1)
                    other.write(b"X")
                self.assertEqual(process.wait(timeout=60), 0)
                result = run("--undo", str(journal))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(page.read_bytes(), edited(SPARSE, 1))
                self.assertNotEqual(page.stat().st_mtime_ns, before)


class WalkFailureOrder(AnotherUserCase):
    def test_failures_of_one_thread_are_named_in_the_walks_order(self):
        """On one processor, as a user who may not write c.html, the walk's
        first page fails its sync and c.html its open for writing: their
        lines come in the order the walk found them, each after the lines of
        the pages listed before it."""
        if os.geteuid() != 0:
            self.skipTest("another user's run needs root (setpriv)")
        site = self.new_dir()
        for path in (site, *site.parents):
            if str(path) in ("/", "/tmp"):
                break
            path.chmod(0o755)
        pages = [self.put(f"{name}.html", SPARSE, site) for name in "abcd"]
        for page in pages:
            page.chmod(0o644 if page.name == "c.html" else 0o666)
        one = sorted(os.sched_getaffinity(0))[:1]
        result = subprocess.run(
            UNPRIVILEGED + command("-v", str(site),
                                   program=self.reachable(PROGRAM)),
            env=fault_env(pages[0], "fdatasync", "eio",
                          shim=self.reachable(SHIM)),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, timeout=60,
            preexec_fn=lambda: os.sched_setaffinity(0, one))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.decode().splitlines()[:5], [
            f"png2jpg-refs: {pages[0]}: fdatasync: Input/output error",
            f"2\t{pages[1]}",
            f"png2jpg-refs: {pages[2]}: openat: Permission denied",
            f"2\t{pages[3]}",
            "png2jpg-refs: 4 references in 2 files changed, 2 files failed"])


class OnlyExisting(TempDirCase):
    def test_name_edited_between_the_passes(self):
        """With --only-existing, another program edits the name in front of
        a .png that was chosen, just before the walk opens the file again to
        write it: the page fails, and never names a .jpg that was not
        chosen."""
        site = self.dir / "site"
        self.put("a.jpg", b"", site)
        page = self.put("index.html", SPARSE, site)
        at = SPARSE.find(b"a.png")
        env = dict(NO_DISPLAY_ENV, LD_PRELOAD=SHIM, PNG2JPG_FAULT_CALL="openat",
                   PNG2JPG_FAULT_MODE="name-edited",
                   PNG2JPG_FAULT_PATH="index.html",
                   PNG2JPG_FAULT_OFFSET=str(at))
        result = run("-v", "-e", str(site), env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"{page}: read: changed since it was read".encode(),
                      result.stderr)
        self.assertEqual(page.read_bytes(),
                         SPARSE[:at] + b"n" + SPARSE[at + 1:])


class Listing(TempDirCase):
    def test_entry_gone_while_its_folder_is_listed_without_types(self):
        """Where the file system gives no entry types, an entry deleted
        while its folder is listed is skipped; the rest is walked."""
        site = self.dir / "site"
        self.put("a/gone.html", PLAIN, site)
        pages = [self.put(name, SPARSE, site)
                 for name in ("a/page.html", "a/sub/deep.html", "z.html")]
        env = dict(NO_DISPLAY_ENV, LD_PRELOAD=SHIM, PNG2JPG_FAULT_CALL="readdir",
                   PNG2JPG_FAULT_MODE="untyped-vanished",
                   PNG2JPG_FAULT_PATH="gone.html")
        self.assert_silent_success(run(str(site), env=env))
        self.assertFalse((site / "a/gone.html").exists())
        for page in pages:
            self.assertEqual(page.read_bytes(), new(SPARSE), page)



class MovedWhileTheWalkIsBelow(TempDirCase):
    def test_the_folder_left_fails_and_no_other_is_walked(self):
        """Far below a folder it closed, the walk gets back to it through
        ".." from the one below, which another program has moved elsewhere
        meanwhile: that folder fails, with what it had left, the folder the
        move took it to is never walked, and the walk goes on in the others
        to their ends."""
        depth, moved = 60, 40
        site = self.dir / "site"
        site.mkdir()
        self.addCleanup(remove_chain, site)
        make_chain(site, depth, {"a.htm": PAGE, "z.htm": PAGE})
        left = site.joinpath(*[CHAIN] * (moved - 1))
        outside = self.dir / "outside"
        other = self.put("other.htm", PAGE, outside)
        self.addCleanup(remove_chain, outside)
        env = dict(NO_DISPLAY_ENV, LD_PRELOAD=SHIM,
                   PNG2JPG_FAULT_CALL="openat",
                   PNG2JPG_FAULT_MODE="moved-before-dotdot",
                   PNG2JPG_FAULT_PATH=str(left / CHAIN),
                   PNG2JPG_FAULT_TO=str(outside / CHAIN),
                   ASAN_OPTIONS="verify_asan_link_order=0")
        result = run("-v", str(site), env=env)
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(lines[0], f"png2jpg-refs: {left}: openat: replaced "
                         "since it was read")
        self.assertTrue(lines[1].endswith(
            f" in {2 * (depth + 1) - 1} files changed, 1 file failed"),
            lines[1])
        self.assertEqual(other.read_bytes(), PAGE)
        done = {"a.htm": new(PAGE), "z.htm": new(PAGE)}
        # Walked before the move, and after it in the folders above.
        self.assertEqual(read_chain(outside / CHAIN),
                         [done] * (depth - moved + 1))
        self.assertEqual(read_chain(site), [done] * (moved - 1)
                         + [{"a.htm": new(PAGE), "z.htm": PAGE}])



if __name__ == "__main__":
    unittest.main()
