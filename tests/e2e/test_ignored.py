"""What the program's walk takes, held against git itself: the files that a
dry run (-n) lists are exactly those that `git ls-files -oc --exclude-standard`
lists, less dot entries, what .ignore files leave out and binary files, on a
site of the usual kind (every file but the images holds a reference, so each
one walked is listed). Then -g, --hidden, --no-ignore, a named ignored file,
and the summary's skipped counts."""

import os
import random
import re
import subprocess
import unittest

from fixtures import TempDirCase, run
from test_ignore import (SITE, SITE_EXCLUDES, SITE_INFO, folders,
                         random_file, random_tree, write_tree)

PAGE = b'<img src="logo.png">\n'
BINARY = b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"


def with_pages(tree):
    """The tree with a page in every file but the ignore files and the
    images, which hold a NUL byte."""
    out = {}
    for name, content in tree.items():
        if isinstance(content, dict):
            out[name] = with_pages(content)
        elif name in (".gitignore", ".ignore"):
            out[name] = content
        elif name.endswith((".png", ".jpg")):
            out[name] = BINARY
        else:
            out[name] = PAGE
    return out


def summary(stderr):
    return stderr.decode().strip().splitlines()[-1]


class IgnoredCase(TempDirCase):
    def setUp(self):
        super().setUp()
        self.home = self.dir / "home"
        self.home.mkdir()
        # Away from the user's own configuration and global excludes.
        self.env = {**os.environ, "HOME": str(self.home),
                    "XDG_CONFIG_HOME": str(self.home / ".config"),
                    "GIT_CONFIG_NOSYSTEM": "1", "LC_ALL": "C"}
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.cases = 0

    def git(self, *args, cwd):
        return subprocess.run(["git", *args], cwd=cwd, env=self.env,
                              capture_output=True, check=True).stdout

    def repository(self, top, tree, merge_ignore, info):
        write_tree(top, tree, merge_ignore)
        self.git("init", "-q", ".", cwd=top)
        if info is not None:
            (top / ".git" / "info").mkdir(exist_ok=True)
            (top / ".git" / "info" / "exclude").write_bytes(info)

    def git_files(self, start):
        out = self.git("ls-files", "-z", "-oc", "--exclude-standard",
                       cwd=start)
        return sorted(path for path in out.split(b"\0") if path and not any(
            name.startswith(b".") for name in path.split(b"/")))

    def listed(self, folder, *args, cwd=None):
        """The paths below `folder` that a dry run lists, and its summary."""
        result = run("-n", *args, ".", cwd=cwd or folder, env=self.env)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        paths = []
        for line in result.stdout.splitlines():
            count, path = line.split(b"\t", 1)
            self.assertRegex(count, rb"^\d+$")
            paths.append(path.removeprefix(b"./"))
        return sorted(paths), summary(result.stderr)

    def compare(self, tree, below=(), info=None, excludes=None, note=""):
        """The tree in a repository of its own, and a copy where git sees
        the .ignore files' lines in the .gitignore beside them; what the
        program walks from `below` equals what git lists of the copy, less
        the binary files. Returns that list."""
        self.cases += 1
        case = self.dir / f"case{self.cases}"
        tree = with_pages(tree)
        self.repository(case / "tree", tree, False, info)
        self.repository(case / "git", tree, True, info)
        if excludes is not None:
            (case / "excludes").write_bytes(excludes)
            # In ~/.gitconfig, where the program reads it too.
            self.git("config", "--global", "core.excludesFile",
                     str(case / "excludes"), cwd=case)
        start = os.path.join(*below) if below else "."
        expected = [path for path in self.git_files(case / "git" / start)
                    if not path.endswith((b".png", b".jpg"))]
        taken, _ = self.listed(case / "tree" / start)
        self.assertEqual(taken, expected, note)
        if excludes is not None:
            self.git("config", "--global", "--unset", "core.excludesFile",
                     cwd=case)
        return expected


class AgainstGit(IgnoredCase):
    def test_site_from_the_top_and_below(self):
        taken = self.compare(SITE, info=SITE_INFO, excludes=SITE_EXCLUDES)
        # Both may agree and still be wrong: a few that each rule decides.
        for path in (b"index.html", b"js/vendor/keep.min.js", b"logs/keep.log",
                     b"important.bak", b"docs/final.draft"):
            self.assertIn(path, taken)
        for path in (b"node_modules/mime/types.json", b"dist/bundle.js",
                     b"js/app.min.js", b"convert.sh", b"old.bak",
                     b"secret.txt", b"docs/drafts/a.md"):
            self.assertNotIn(path, taken)
        for below in (("docs",), ("docs", "sub"), ("js", "vendor")):
            with self.subTest(below=below):
                self.compare(SITE, below, SITE_INFO, SITE_EXCLUDES)

    def test_global_excludes_in_their_default_place(self):
        config = self.home / ".config" / "git"
        config.mkdir(parents=True)
        (config / "ignore").write_bytes(SITE_EXCLUDES)
        self.assertNotIn(b"old.bak", self.compare(SITE))

    def test_linked_work_tree_reads_the_main_info_exclude(self):
        top = self.dir / "main"
        self.repository(top, {"a.html": PAGE}, False, b"*.secret\n")
        self.git("add", ".", cwd=top)
        self.git("-c", "user.name=u", "-c", "user.email=u@e", "commit", "-qm",
                 "x", cwd=top)
        linked = self.dir / "linked"
        self.git("worktree", "add", "-q", str(linked), cwd=top)
        (linked / "b.secret").write_bytes(PAGE)
        (linked / "c.html").write_bytes(PAGE)
        self.assertEqual(self.listed(linked)[0], [b"a.html", b"c.html"])

    def test_random_trees(self):
        rng = random.Random(2727)
        for case in range(40):
            tree = random_tree(rng)
            info = random_file(rng, 4) if rng.random() < 0.3 else None
            excludes = random_file(rng, 4) if rng.random() < 0.3 else None
            taken = self.compare(tree, (), info, excludes, f"case {case}")
            below = [f for f in folders(tree) if any(
                path.startswith("/".join(f).encode() + b"/") for path in taken)]
            if below:
                self.compare(tree, rng.choice(below), info, excludes,
                             f"case {case} below")


class Options(IgnoredCase):
    def site(self):
        top = self.dir / "site"
        self.repository(top, with_pages(SITE), False, SITE_INFO)
        return top

    def test_globs(self):
        top = self.site()
        taken, _ = self.listed(top, "-g", "*.html", "-g", "*.css")
        self.assertEqual(taken, [b"about.html", b"css/style.css",
                                 b"css/style.min.css", b"index.html"])
        taken, _ = self.listed(top, "-g", "!docs/**")
        self.assertTrue(taken)
        self.assertFalse([p for p in taken if p.startswith(b"docs/")])
        # A glob takes what an ignore file leaves out, in the folders
        # walked (dist/ and node_modules/ are not).
        taken, _ = self.listed(top, "-g", "*.min.js")
        self.assertEqual(taken, [b"js/app.min.js", b"js/vendor/keep.min.js",
                                 b"js/vendor/lib.min.js"])

    def test_hidden_walks_dot_entries_but_never_git(self):
        top = self.site()
        (top / ".git" / "page.html").write_bytes(PAGE)
        (top / ".hg").mkdir()
        (top / ".hg" / "page.html").write_bytes(PAGE)
        taken, _ = self.listed(top, "--hidden")
        self.assertIn(b".cache/page.html", taken)
        taken, _ = self.listed(top, "--hidden", "--no-ignore")
        self.assertIn(b".cache/page.html", taken)
        self.assertFalse([p for p in taken
                          if p.startswith((b".git/", b".hg/"))])

    def test_no_ignore_walks_ignored_ones(self):
        top = self.site()
        taken, _ = self.listed(top, "--no-ignore")
        for path in (b"node_modules/mime/types.json", b"dist/bundle.js",
                     b"convert.sh", b"secret.txt", b"js/app.min.js"):
            self.assertIn(path, taken)

    def test_named_ignored_file_is_taken(self):
        top = self.site()
        result = run("-n", "dist/bundle.js", "convert.sh", cwd=top,
                     env=self.env)
        self.assertEqual(result.stdout,
                         b"1\tdist/bundle.js\n1\tconvert.sh\n")

    def test_skipped_counts(self):
        top = self.dir / "counts"
        write_tree(top, {
            ".gitignore": b"node_modules/\n*.min.js\n", "a.html": PAGE,
            "node_modules": {"x": {"a.js": PAGE, "b.js": PAGE}},
            "a.min.js": PAGE, "b.min.js": PAGE, "logo.png": BINARY,
            "sub": {".ignore": b"*.md\n", "notes.md": PAGE}}, False)
        self.git("init", "-q", ".", cwd=top)
        os.symlink("a.html", top / "link.html")
        os.mkfifo(top / "fifo")
        # .git and .gitignore hidden, sub/.ignore too; node_modules once.
        self.assertEqual(self.listed(top)[1],
                         "png2jpg-refs: 1 reference in 1 file would change, "
                         "0 files failed, skipped 3 hidden, 4 ignored, "
                         "1 binary, 1 link, 1 special")
        self.assertEqual(
            self.listed(top, "--no-ignore", "--hidden")[1],
            "png2jpg-refs: 6 references in 6 files would change, "
            "0 files failed, skipped 1 hidden, 1 binary, 1 link, 1 special")


if __name__ == "__main__":
    unittest.main()
