"""End-to-end tests of the diff: what it prints, applied with patch -p1 and
git apply to a copy of a site, gives byte for byte what the rewrite makes of
the site, with the same options; and it changes nothing itself.

The diff is the program's own (--diff), and so is the rewrite it is held
against."""

import os
import pathlib
import random
import shutil
import subprocess
import unittest

from fixtures import NO_DISPLAY_ENV as ENV, ROOT, TempDirCase, command, run

EXAMPLE = ROOT / "examples" / "splash.html"


def page(seed, lines=400):
    """A page as sites have them: markup, a script, a style sheet, and
    images here and there, some of them never a .png."""
    rng = random.Random(seed)
    out = [b'<!DOCTYPE html>',
           b'<html lang="en"><head><meta charset="utf-8">',
           b'  <title>Post %d</title>' % seed,
           b'  <link rel="stylesheet" href="/css/style.css">']
    for n in range(lines):
        pick = rng.random()
        if pick < 0.05:
            out.append(b'  <img src="img/hero.png" alt="hero %d">' % n)
        elif pick < 0.07:
            out.append(b'  <img src="img/logo.png"> <img src="/img/hero.png">')
        elif pick < 0.08:
            out.append(b'  <img src="img/missing.PNG" alt="upper case">')
        elif pick < 0.09:
            out.append(b'  <a href="https://cdn.example/x.png">elsewhere</a>')
        elif pick < 0.12:
            out.append(b'')
        else:
            out.append(b'  <p>Paragraph %d of plain text, no image.</p>' % n)
    out.append(b'</body></html>')
    return b"\n".join(out) + b"\n"


def utf16(text, order):
    mark = b"\xff\xfe" if order == "le" else b"\xfe\xff"
    return mark + text.encode("utf-16-" + order)


def site_files():
    """Name and bytes of each file of the site, the hard cases among
    them."""
    bundle = bytearray(b"x" * (4 << 20))
    for offset in range(997, len(bundle) - 64, 65_537):
        bundle[offset:offset + 22] = b'e.src="img/hero.png";'
    files = {
        "index.html": EXAMPLE.read_bytes(),
        "blog/post-1.html": page(1),
        "blog/post-2.html": page(2, lines=40),
        "blog/deep/post-3.html": page(3, lines=2000),
        # The first line changes, and the last has no line break.
        "first.html": b'<link rel="icon" href="img/hero.png">\n<p>x</p>\n'
                      b'<p>y</p>\n<p>z</p>\n<p>w</p>\n<img src="img/hero.png">',
        "css/style.css": b"body {\r\n  background: url(../img/hero.png);\r\n"
                         b"}\r\n.logo { background: url(../img/logo.png) }"
                         b"\r\n\r\n.x { }\r\n",
        "js/app.js": b'load("img/hero.png");\nlet a = 1;\nlet b = 2;',
        "js/bundle.min.js": bytes(bundle),
        "sprites.html": b"<div>" + b"".join(
            b'<img src="img/hero.png#%d"> <img src="img/logo.png">' % n
            for n in range(300)) + b"</div>\n",
        "empty.html": b"",
        "blank.txt": b"\n" * 50,
        "only-crlf.txt": b"\r\n" * 20,
        "u16le.html": utf16('<img src="img/hero.png">\n', "le"),
        "u16be.html": utf16('<img src="img/hero.png">\n', "be"),
        "img/hero.jpg": b"\xff\xd8\xff\xe0 a jpeg\0",
        "img/logo.png": b"\x89PNG\r\n\x1a\n\0\0 logo.png inside",
        ".hidden.html": b'<img src="img/hero.png">\n',
        "my page \u00e9.html": b'<img src="img/hero.png">\n',
    }
    return files


def tree(folder):
    """Every file below folder, hidden ones too, with its bytes."""
    return {p.relative_to(folder): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file()}


class DiffCase(TempDirCase):
    def diff(self, *args, cwd, color=False):
        result = subprocess.run(
            command("--diff", "--color=" + ("always" if color else "never"),
                    *args),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
            cwd=cwd, env=ENV)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The summary, as -n writes it: "png2jpg-refs: N references ...".
        return result.stdout, int(result.stderr.split()[1])

    def make_site(self, where):
        for name, data in site_files().items():
            self.put(name, data, where / "site")
        return where / "site"

    def copy(self, name):
        shutil.copytree(self.dir / "orig", self.dir / name, symlinks=True)
        return self.dir / name

    def patch(self, diff, cwd, strip=1):
        result = subprocess.run(
            ["patch", f"-p{strip}", "--no-backup-if-mismatch", "--batch",
             "--quiet"], input=diff, capture_output=True, timeout=60, cwd=cwd)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def git_apply(self, diff, cwd, strip=1):
        env = dict(ENV, GIT_CEILING_DIRECTORIES=str(self.dir))
        result = subprocess.run(
            ["git", "apply", f"-p{strip}", "-"], input=diff,
            capture_output=True, timeout=60, cwd=cwd, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)


class Applied(DiffCase):
    def test_a_walk_plain_and_with_options(self):
        site = self.make_site(self.dir / "orig")
        before = tree(site.parent)
        times = {p: p.stat().st_mtime_ns for p in site.rglob("*")}
        for options in ([], ["-i"], ["-e"], ["-e", "-i"]):
            with self.subTest(options=options):
                for name in ("run", "patched", "applied"):
                    shutil.rmtree(self.dir / name, ignore_errors=True)
                rewritten = self.copy("run")
                result = run(*options, "site", cwd=rewritten)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                diff, changes = self.diff(*options, "site", cwd=self.dir / "orig")
                self.assertEqual(tree(site.parent), before)
                self.assertEqual(
                    {p: p.stat().st_mtime_ns for p in site.rglob("*")}, times)

                patched = self.copy("patched")
                self.patch(diff, patched)
                applied = self.copy("applied")
                self.git_apply(diff, applied)
                want = tree(rewritten)
                # UTF-16 is shown as a binary file, which neither applies.
                # (With -e none changes: no reference is read in UTF-16.)
                for name in ("u16le.html", "u16be.html"):
                    path = pathlib.Path("site", name)
                    if "-e" not in options:
                        self.assertIn(b"Binary files a/site/%s and b/site/%s "
                                      b"differ\n" % ((name.encode(),) * 2),
                                      diff)
                        self.assertNotEqual(want[path], before[path])
                    want[path] = before[path]
                self.assertEqual(tree(patched), want)
                self.assertEqual(tree(applied), want)

                dry = run("-n", *options, "site", cwd=rewritten.parent / "orig")
                listed = sum(int(line.split(b"\t")[0])
                             for line in dry.stdout.splitlines()
                             if b"\t" in line and line[:1].isdigit())
                self.assertEqual(changes, listed)
                # Nothing of what the walk leaves is in the diff.
                self.assertNotIn(b"a/site/.hidden.html", diff)
                self.assertNotIn(b"a/site/img/", diff)

    def test_named_files(self):
        site = self.make_site(self.dir / "orig")
        names = ["./site/first.html", "site//css/style.css", "site/js/app.js",
                 "site/img/logo.png", "site/sprites.html"]
        rewritten = self.copy("run")
        self.assertEqual(run(*names, cwd=rewritten).returncode, 0)
        diff, _ = self.diff(*names, cwd=self.dir / "orig")
        for name in ("site/first.html", "site/css/style.css",
                     "site/img/logo.png"):
            self.assertIn(b"--- a/%s\n+++ b/%s\n" % ((name.encode(),) * 2),
                          diff)
        patched = self.copy("patched")
        self.patch(diff, patched)
        self.assertEqual(tree(patched), tree(rewritten))
        applied = self.copy("applied")
        self.git_apply(diff, applied)
        self.assertEqual(tree(applied), tree(rewritten))
        self.assertEqual(tree(site), tree(self.dir / "orig" / "site"))

    def test_a_path_that_climbs_or_is_absolute(self):
        site = self.make_site(self.dir / "orig")
        rewritten = self.copy("run")
        self.assertEqual(run("site/first.html", cwd=rewritten).returncode, 0)
        want = tree(rewritten)

        # "../first.html" from site/blog: applied with one more level
        # stripped, from the folder it climbs to.
        diff, _ = self.diff("../first.html", cwd=site / "blog")
        self.assertTrue(diff.startswith(b"--- a/../first.html\n"))
        patched = self.copy("patched")
        self.patch(diff, patched / "site", strip=2)
        self.assertEqual(tree(patched), want)
        applied = self.copy("applied")
        self.git_apply(diff, applied / "site", strip=2)
        self.assertEqual(tree(applied), want)

        # An absolute path loses its leading "/": applied from the root.
        named = site / "first.html"
        diff, _ = self.diff(str(named), cwd=self.dir)
        self.assertTrue(diff.startswith(b"--- a/%s\n" % str(named)[1:].encode()))
        self.patch(diff, "/")
        self.assertEqual(tree(self.dir / "orig"), want)


class Colors(DiffCase):
    def test_as_git_colors_them(self):
        old = b"".join(b"<p>line %d</p>\n" % n for n in range(20))
        old = old.replace(b"line 2<", b'<img src="a.png"> <img src="b.png"><')
        old = old.replace(b"line 15", b"a.png")
        new = old.replace(b".png", b".jpg")
        self.put("old/page.html", old)
        self.put("new/page.html", new)
        mine, _ = self.diff("old/page.html", cwd=self.dir, color=True)
        git = subprocess.run(
            ["git", "diff", "--no-index", "--color=always", "old/page.html",
             "new/page.html"], capture_output=True, cwd=self.dir,
            env=dict(ENV, GIT_CEILING_DIRECTORIES=str(self.dir),
                     GIT_CONFIG_NOSYSTEM="1", HOME=str(self.dir)))
        self.assertEqual(git.returncode, 1, git.stderr)
        # The same lines but for git's "diff --git" and "index" lines, the
        # names it gives the second file, and the letters that stand out.
        lines = git.stdout.splitlines(keepends=True)[2:]
        lines[1] = lines[1].replace(b"b/new/", b"b/old/")
        self.assertEqual(
            mine.replace(b"\x1b[7m", b"").replace(b"\x1b[27m", b""),
            b"".join(lines))
        self.assertIn(b'\x1b[31m-<p><img src="a.\x1b[7mpng\x1b[27m"> '
                      b'<img src="b.\x1b[7mpng\x1b[27m"></p>\x1b[m\n', mine)


class Memory(DiffCase):
    def test_a_64_mib_line_diffs_in_a_few_mib(self):
        size = 64 << 20
        line = bytearray(b"x" * size)
        for offset in range(123, size - 64, 1 << 20):
            line[offset:offset + 11] = b'"img/a.png"'
        path = self.put("one-line.js", bytes(line))
        del line
        report = self.dir / "peak"
        out = self.dir / "diff"
        with open(out, "wb") as sink:
            result = subprocess.run(
                ["/usr/bin/time", "-o", str(report), "-f", "%M",
                 *command("--diff", path.name)], stdin=subprocess.DEVNULL,
                stdout=sink,
                stderr=subprocess.PIPE, timeout=120, cwd=self.dir, env=ENV)
        self.assertEqual(result.returncode, 0, result.stderr)
        peak_kib = int(report.read_text().split()[-1])
        self.assertLess(peak_kib, 16 << 10)
        # Two lines of 64 MiB each and the "\ No newline" after each.
        self.assertEqual(out.stat().st_size,
                         len(b"--- a/one-line.js\n+++ b/one-line.js\n"
                             b"@@ -1 +1 @@\n") + 2 * (size + 2 + 28))
        expected = path.read_bytes().replace(b".png", b".jpg")
        self.patch(out.read_bytes(), self.dir)
        self.assertEqual(path.read_bytes(), expected)


if __name__ == "__main__":
    unittest.main()
