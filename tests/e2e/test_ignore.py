"""The ignore rules held against git itself: the files that the test driver
(tests/ignore_driver.cpp: the rules of src/walk/ with a walk of its own)
takes are exactly those that `git ls-files -oc --exclude-standard` lists,
less the dot entries, which the walk leaves out, on a site of the usual kind
and on random trees and patterns. Git knows nothing of .ignore files: its
copy of each tree has their lines at the end of the .gitignore beside them,
where they rank the same. The -g globs are held against git too, written as
the .gitignore that means the same."""

import os
import pathlib
import random
import shutil
import subprocess
import tempfile
import unittest

from fixtures import CHECK_BUILD, TempDirCase

DRIVER = os.environ.get("PNG2JPG_IGNORE_DRIVER",
                        str(CHECK_BUILD / "tests" / "ignore_driver"))


def write_tree(root, tree, merge_ignore):
    """Writes {name: bytes or {...}}; with merge_ignore, the lines of a
    folder's .ignore go at the end of its .gitignore instead."""
    root.mkdir(parents=True, exist_ok=True)
    tree = dict(tree)
    if merge_ignore and ".ignore" in tree:
        # A byte order mark counts only at the start of a file.
        own = tree.pop(".ignore").removeprefix(b"\xef\xbb\xbf")
        tree[".gitignore"] = tree.get(".gitignore", b"") + b"\n" + own
    for name, content in tree.items():
        if isinstance(content, dict):
            write_tree(root / name, content, merge_ignore)
        else:
            (root / name).write_bytes(content)


def has_ignore_file(tree):
    return ".ignore" in tree or any(
        isinstance(content, dict) and has_ignore_file(content)
        for content in tree.values())


class IgnoreCase(TempDirCase):
    def new_dir(self):
        # Thousands of small files, written and removed: in memory where the
        # system has a place for it.
        if not os.path.isdir("/dev/shm"):
            return super().new_dir()
        path = pathlib.Path(tempfile.mkdtemp(prefix="png2jpg-e2e-",
                                             dir="/dev/shm"))
        self.addCleanup(shutil.rmtree, path)
        return path

    def setUp(self):
        super().setUp()
        home = self.dir / "home"
        home.mkdir()
        # Away from the user's own configuration and global excludes.
        self.env = {**os.environ, "HOME": str(home),
                    "XDG_CONFIG_HOME": str(home / ".config"),
                    "GIT_CONFIG_NOSYSTEM": "1", "LC_ALL": "C"}
        # Random trees share one repository, which is quicker than one each;
        # its info/exclude is written for each.
        self.shared = self.dir / "shared.git"
        self.git("init", "-q", "--bare", str(self.shared), cwd=self.dir)
        self.cases = 0

    def git(self, *args, cwd):
        return subprocess.run(["git", *args], cwd=cwd, env=self.env,
                              capture_output=True, check=True).stdout

    def git_files(self, top, start, info=None, excludes_file=None,
                  own_repository=False):
        """What git lists from start, a folder of the work tree at top, in a
        repository of its own (its .git/info/exclude, core.excludesFile in
        its configuration) or with the shared one."""
        if own_repository:
            git = []
            self.git("init", "-q", ".", cwd=top)
            if info is not None:
                (top / ".git" / "info").mkdir(exist_ok=True)
                (top / ".git" / "info" / "exclude").write_bytes(info)
            if excludes_file:
                self.git("config", "core.excludesFile", str(excludes_file),
                         cwd=top)
        else:
            git = [f"--git-dir={self.shared}", f"--work-tree={top}", "-c",
                   f"core.excludesFile={excludes_file or os.devnull}"]
            (self.shared / "info" / "exclude").write_bytes(info or b"")
        out = self.git(*git, "ls-files", "-z", "-oc", "--exclude-standard",
                       cwd=start)
        return sorted(path for path in out.split(b"\0") if path and not any(
            name.startswith(b".") for name in path.split(b"/")))

    def driver_files(self, start, *args):
        out = subprocess.run([DRIVER, *args, str(start)], capture_output=True,
                             check=True, timeout=30).stdout
        return sorted(path for path in out.split(b"\0") if path)

    def compare(self, tree, below=(), info=None, excludes=None, note="",
                own_repository=False):
        """Writes the tree (twice where it has .ignore files: git's copy
        has them in its .gitignore files), with .git/info/exclude and a
        global excludes file if given, and compares what git and the driver
        take from the folder `below` the top. Returns git's list."""
        self.cases += 1
        case = self.dir / f"case{self.cases}"
        top = case / "tree"
        write_tree(top, tree, merge_ignore=False)
        git_top = top
        if own_repository or has_ignore_file(tree):
            git_top = case / "git"
            write_tree(git_top, tree, merge_ignore=True)
        args = []
        excludes_file = None
        if excludes is not None:
            excludes_file = case / "excludes"
            excludes_file.write_bytes(excludes)
            args += ["--tree", str(excludes_file)]
        if info is not None:
            (case / "info").write_bytes(info)
            args += ["--tree", str(case / "info")]
        start = pathlib.Path(*below)
        expected = self.git_files(git_top, git_top / start, info,
                                  excludes_file, own_repository)
        taken = self.driver_files(top / start, "--top", str(top), *args)
        self.assertEqual(taken, expected, f"{note}\n{describe(tree)}"
                         f"info: {info!r}\nexcludes: {excludes!r}")
        return expected


def describe(tree, at=""):
    """The ignore files of a tree and its paths, for a failure's message."""
    text = ""
    for name, content in sorted(tree.items()):
        if isinstance(content, dict):
            text += describe(content, f"{at}{name}/")
        elif name in (".gitignore", ".ignore"):
            text += f"{at}{name}: {content!r}\n"
        else:
            text += f"{at}{name}\n"
    return text


PAGE = b'<img src="logo.png">\n'

# A site as users have them: its pages, a git repository with the usual
# ignore files, installed packages, bundles built from its scripts.
SITE = {
    ".gitignore": b"# Built and installed\nnode_modules/\ndist/\nbuild/\n"
                  b"*.min.js\n!js/vendor/keep.min.js\n*.log\n"
                  b"/convert.out\n!important.bak\n",
    ".ignore": b"convert.sh\n",
    "index.html": PAGE, "about.html": PAGE, "convert.sh": b"sed\n",
    "convert.out": b"", "important.bak": b"", "old.bak": b"",
    "index.html.swp": b"", "notes.md~": b"", "secret.txt": b"",
    "sitemap.xml": PAGE, "debug.log": b"",
    "css": {"style.css": PAGE, "style.min.css": PAGE},
    "js": {"app.js": PAGE, "app.min.js": PAGE,
           "vendor": {"lib.min.js": PAGE, "keep.min.js": PAGE,
                      "lib.js": PAGE}},
    "node_modules": {"mime": {"types.json": b'{".png":"image/png"}',
                              "package.json": b"{}"},
                     "keep.js": b"", ".bin": {"x": b""}},
    "dist": {"bundle.js": PAGE, "index.html": PAGE},
    "build": {"out.html": PAGE},
    "src": {"build": {"notes.md": PAGE}, "main.js": PAGE,
            "convert.out": b""},
    "docs": {".gitignore": b"drafts/\n*.tmp\n!keep.tmp\n!final.draft\n"
                           b"/local.md\n",
             "notes.md": PAGE, "x.tmp": b"", "keep.tmp": b"",
             "final.draft": b"", "first.draft": b"", "local.md": b"",
             "drafts": {"a.md": PAGE},
             "sub": {"local.md": b"", "secret.txt": b"", "y.tmp": b""}},
    "logs": {".gitignore": b"!keep.log\n", "keep.log": b"", "a.log": b""},
    "images": {"logo.png": b"\x89PNG", "logo.jpg": b"\xff\xd8"},
    ".cache": {"page.html": PAGE},
}
SITE_INFO = b"secret.txt\n*.draft\n"
SITE_EXCLUDES = b"*.swp\n*~\n*.bak\n.DS_Store\n"


class Site(IgnoreCase):
    def test_site_from_the_top(self):
        taken = self.compare(SITE, info=SITE_INFO, excludes=SITE_EXCLUDES,
                             own_repository=True)
        # Both may agree and still be wrong: a few that each rule decides.
        for path in (b"index.html", b"js/vendor/keep.min.js", b"logs/keep.log",
                     b"important.bak", b"docs/final.draft", b"docs/keep.tmp",
                     b"docs/sub/local.md", b"src/convert.out",
                     b"src/main.js"):
            self.assertIn(path, taken)
        for path in (b"node_modules/mime/types.json", b"node_modules/keep.js",
                     b"dist/bundle.js", b"build/out.html",
                     b"src/build/notes.md", b"js/app.min.js", b"debug.log",
                     b"logs/a.log", b"convert.out", b"convert.sh", b"old.bak",
                     b"index.html.swp", b"notes.md~", b"secret.txt",
                     b"docs/sub/secret.txt", b"docs/first.draft",
                     b"docs/local.md", b"docs/drafts/a.md", b"docs/x.tmp",
                     b"docs/sub/y.tmp", b".cache/page.html"):
            self.assertNotIn(path, taken)

    def test_site_from_a_folder_below(self):
        # The files of the folders above still apply.
        for below in (("docs",), ("docs", "sub"), ("js", "vendor"), ("src",)):
            with self.subTest(below=below):
                self.assertTrue(self.compare(SITE, below, SITE_INFO,
                                             SITE_EXCLUDES,
                                             own_repository=True))

    def test_global_excludes_in_their_default_place(self):
        config = self.dir / "home" / ".config" / "git"
        config.mkdir(parents=True)
        (config / "ignore").write_bytes(SITE_EXCLUDES)
        top = self.dir / "site"
        write_tree(top, SITE, merge_ignore=True)
        expected = self.git_files(top, top, own_repository=True)
        self.assertNotIn(b"old.bak", expected)
        write_tree(self.dir / "driver", SITE, merge_ignore=False)
        self.assertEqual(self.driver_files(self.dir / "driver", "--tree",
                                           str(config / "ignore")), expected)


# Names of the random trees, some with bytes that patterns must escape.
FILE_NAMES = ["a", "b", "ab", "abc", "a.o", "b.o", "c.js", "x.min.js", "foo",
              "bar", "doc", "build", "a b", "a ", "b[1]", "!x", "#y", "q?",
              "s*", "A", "ba"]
FOLDER_NAMES = ["a", "b", "foo", "bar", "doc", "build", "sub", "x y", "dist",
                "node_modules", "ab", "A"]
PIECES = ["*", "?", "*.o", "*.js", "a*", "*b", "[ab]", "[!a]*", "[a-c]",
          "[^b]", "[[:alpha:]]*", "a?", "*o*", "**", "b\\[1]", "*.min.*",
          "[]a]", "a[", "[b-a]", "\\a", "ba*", "?*", "*?", "*[ab]"]


def escaped(name):
    """The name as a pattern that matches it alone."""
    out = "".join("\\" + c if c in "*?[\\" else c for c in name)
    if out[:1] in ("!", "#"):
        out = "\\" + out
    if out.endswith(" "):
        out = out[:-1] + "\\ "
    return out


def random_line(rng):
    roll = rng.random()
    if roll < 0.05:
        return "# a comment"
    if roll < 0.08:
        return rng.choice(["", "   ", "!"])
    names = [escaped(rng.choice(FILE_NAMES + FOLDER_NAMES))
             if rng.random() < 0.5 else rng.choice(PIECES)
             for _ in range(rng.choice([1, 1, 1, 2, 2, 3]))]
    form = rng.random()
    if form < 0.1:
        names.insert(0, "**")
    elif form < 0.2:
        names.append("**")
    elif form < 0.3 and len(names) > 1:
        names.insert(1, "**")
    line = "/".join(names)
    if rng.random() < 0.25:
        line = "/" + line
    if rng.random() < 0.2:
        line += "/"
    if rng.random() < 0.25:
        line = "!" + line
    if rng.random() < 0.1:
        line += " " * rng.randint(1, 2)
    return line


def random_file(rng, lines):
    text = rng.choice(["\n", "\r\n"]).join(
        random_line(rng) for _ in range(rng.randint(1, lines)))
    if rng.random() < 0.7:
        text += "\n"
    if rng.random() < 0.05:
        text = "\ufeff" + text
    return text.encode()


def random_tree(rng, depth=0):
    tree = {}
    for _ in range(rng.randint(1, 6 if depth < 2 else 3)):
        if depth < 3 and rng.random() < 0.4:
            tree[rng.choice(FOLDER_NAMES)] = random_tree(rng, depth + 1)
        else:
            tree[rng.choice(FILE_NAMES)] = b""
    if rng.random() < 0.4:
        tree[".gitignore"] = random_file(rng, 6)
    if rng.random() < 0.1:
        tree[".ignore"] = random_file(rng, 3)
    return tree


def folders(tree, at=()):
    for name, content in tree.items():
        if isinstance(content, dict):
            yield at + (name,)
            yield from folders(content, at + (name,))


class RandomTrees(IgnoreCase):
    def test_random_trees_and_patterns(self):
        rng = random.Random(27)
        for case in range(300):
            tree = random_tree(rng)
            info = random_file(rng, 4) if rng.random() < 0.3 else None
            excludes = random_file(rng, 4) if rng.random() < 0.3 else None
            taken = self.compare(tree, (), info, excludes, f"case {case}")
            if rng.random() < 0.2:
                # From a folder that holds a file taken, so not left out.
                below = [f for f in folders(tree) if any(
                    path.startswith("/".join(f).encode() + b"/")
                    for path in taken)]
                if below:
                    self.compare(tree, rng.choice(below), info, excludes,
                                 f"case {case} below")

    def test_random_globs(self):
        # Globs as the .gitignore that means the same: with plain globs, no
        # file but what they take, every folder entered; each plain glob
        # takes back, each '!' glob leaves out.
        rng = random.Random(2027)
        for case in range(100):
            tree = random_tree(rng)
            for folder in [tree, *(self.folder_of(tree, f)
                                   for f in folders(tree))]:
                folder.pop(".gitignore", None)
                folder.pop(".ignore", None)
            globs = []
            for _ in range(rng.randint(1, 4)):
                line = random_line(rng).strip()
                if line and not line.startswith("#"):
                    globs.append(line)
            if not globs:
                continue
            plain = any(not g.startswith("!") for g in globs)
            lines = (["*", "!*/"] if plain else []) + [
                g[1:] if g.startswith("!") else "!" + g for g in globs]
            top = self.dir / f"globs{case}"
            write_tree(top, {**tree, ".gitignore": "\n".join(lines).encode()},
                       merge_ignore=True)
            expected = self.git_files(top, top)
            args = ["--no-ignore"]
            for glob in globs:
                args += ["-g", glob]
            self.assertEqual(self.driver_files(top, *args), expected,
                             f"case {case}: {globs}\n{describe(tree)}")

    @staticmethod
    def folder_of(tree, path):
        for name in path:
            tree = tree[name]
        return tree


if __name__ == "__main__":
    unittest.main()
