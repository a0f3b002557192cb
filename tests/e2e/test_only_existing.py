"""End-to-end tests of --only-existing on a site where only some images
were converted: exactly the references whose .jpg exists change, and -n
names the rest with their reasons."""

import os
import subprocess
import unittest

from fixtures import NO_DISPLAY_ENV, command, run
from test_cli import ShellCase

PAGE = b"""<link rel="icon" href="/favicon.png">
<img src="img/hero.png" alt="converted"> <img src="img/logo.png" alt="kept">
<img src="https://partner.example/badge.png">
<img src="https://site.example/img/hero.png">
<img src="img/${name}.png"> send us a .png or .jpg
<img srcset="img/hero.png 1x, img/hero@2x.png 2x">
<a href="my%20photo.png">a photo</a>
"""
CSS = b"body { background: url(../img/hero.png) } .png_bg { x: y }"
SCRIPT = b'sharp(x).png(); load("/img/hero.png?v=2");'
DATA = b'{"src":"\\/img\\/hero.png","logo":"img/logo.png"}'


def piped(data, *args, cwd):
    """Runs the program with data on its standard input."""
    return subprocess.run(command(*args), input=data, capture_output=True,
                          timeout=30, env=NO_DISPLAY_ENV, cwd=cwd)


class OnlyExisting(ShellCase):
    def site(self):
        site = self.dir / "site"
        for name in ("img/hero.jpg", "img/logo.png", "favicon.png",
                     "my photo.jpg"):
            self.put(name, b"\xff\xd8 an image\0", site)
        for name, data in (("index.html", PAGE), ("css/style.css", CSS),
                           ("js/app.js", SCRIPT), ("data/list.json", DATA)):
            self.put(name, data, site)
        return site

    def test_only_converted_references_change(self):
        site = self.site()
        images = {p: p.read_bytes() for p in site.rglob("*")
                  if p.suffix in (".jpg", ".png")}
        self.assert_silent_success(run("--only-existing", str(site)))
        self.assertEqual((site / "index.html").read_bytes(), PAGE.replace(
            b'"img/hero.png"', b'"img/hero.jpg"').replace(
            b'"img/hero.png 1x', b'"img/hero.jpg 1x').replace(
            b"my%20photo.png", b"my%20photo.jpg"))
        self.assertEqual((site / "css/style.css").read_bytes(),
                         CSS.replace(b"hero.png", b"hero.jpg"))
        self.assertEqual((site / "js/app.js").read_bytes(),
                         SCRIPT.replace(b"hero.png", b"hero.jpg"))
        self.assertEqual((site / "data/list.json").read_bytes(),
                         DATA.replace(b"hero.png", b"hero.jpg"))
        for path, data in images.items():
            self.assertEqual(path.read_bytes(), data)

    def test_dry_run_names_what_is_left_and_why(self):
        site = self.site()
        result = run("-n", "-e", str(site))
        self.assertEqual(result.returncode, 0, result.stderr)
        index = f"{site}/index.html"
        self.assertEqual(result.stdout.decode().splitlines(), [
            f"1\t{site}/css/style.css",
            f"1\t{site}/data/list.json",
            f"{site}/data/list.json:1: left img/logo.png: no img/logo.jpg",
            f"3\t{index}",
            f"{index}:1: left /favicon.png: no favicon.jpg",
            f"{index}:2: left img/logo.png: no img/logo.jpg",
            f"{index}:3: left https://partner.example/badge.png: another server",
            f"{index}:4: left https://site.example/img/hero.png: another server",
            f"{index}:5: left img/${{name}}.png: unresolved: template",
            f"{index}:6: left img/hero@2x.png: no img/hero@2x.jpg",
            f"1\t{site}/js/app.js",
        ])
        self.assertIn(b"6 references in 4 files would change", result.stderr)
        self.assertIn(b"7 references left alone", result.stderr)
        self.assertEqual((site / "index.html").read_bytes(), PAGE)
        # A diff counts the same, and lists nothing but the diff.
        result = run("--diff", "-e", str(site))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"6 references in 4 files would change", result.stderr)
        self.assertIn(b"7 references left alone", result.stderr)
        self.assertTrue(result.stdout.startswith(b"--- a/"), result.stdout)
        self.assertNotIn(b"left img/logo.png", result.stdout)

    def test_standard_input_as_a_file_in_the_current_folder(self):
        # Names resolve from the current folder; those from "/" from the
        # root, or, without one, are left.
        site = self.site()
        page = (b'<img src="/favicon.png"> <img src="/img/hero.png">\n'
                b'<img src="img/hero.png"> <img src="img/logo.png">\n')
        done = (b'<img src="/favicon.png"> <img src="/img/hero.jpg">\n'
                b'<img src="img/hero.jpg"> <img src="img/logo.png">\n')
        for args, out in (
                (["-e", "--root", str(site), "-"], done),
                (["-e", "-"], done.replace(b"/img/hero.jpg",
                                           b"/img/hero.png"))):
            with self.subTest(args):
                result = piped(page, *args, cwd=site)
                self.assertEqual((result.returncode, result.stdout,
                                  result.stderr), (0, out, b""))
        result = piped(page, "-n", "-e", "-", cwd=site)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines(), [
            "1\t-",
            "-:1: left /favicon.png: unresolved: no root",
            "-:1: left /img/hero.png: unresolved: no root",
            "-:2: left img/logo.png: no img/logo.jpg"])
        self.assertIn(b"3 references left alone", result.stderr)

    def test_base_url_and_a_root_for_a_named_file(self):
        site = self.site()
        page = site / "index.html"
        # A file named alone has no root: a rooted name is unresolved.
        result = run("-n", "-e", str(page))
        self.assertIn(f"{page}:1: left /favicon.png: unresolved: no root",
                      result.stdout.decode())
        self.assert_silent_success(run(
            "-e", "--root", str(site), "--base-url=https://site.example/",
            str(page)))
        self.assertIn(b'<img src="https://site.example/img/hero.jpg">',
                      page.read_bytes())
        self.assertIn(b"/favicon.png", page.read_bytes())

    def test_never_above_the_root(self):
        # "..", as a browser takes it, stops at the root: what decides is the
        # site's own file, never one outside it.
        site = self.dir / "site"
        self.put("sub/p.html", b'"../../outside.png" "/../other/o.png"', site)
        self.put("outside.jpg", b"", self.dir)
        self.put("other/o.jpg", b"", self.dir)
        self.assert_silent_success(run("-e", str(site)))
        self.assertEqual((site / "sub/p.html").read_bytes(),
                         b'"../../outside.png" "/../other/o.png"')
        self.put("outside.jpg", b"", site)
        self.put("other/o.jpg", b"", site)
        self.assert_silent_success(run("-e", str(site)))
        self.assertEqual((site / "sub/p.html").read_bytes(),
                         b'"../../outside.jpg" "/../other/o.jpg"')

    def test_links_decide_only_within_the_root(self):
        # A symbolic link in the site is followed as far as it stays in it;
        # one that leads out (or names an absolute path) decides nothing.
        site = self.dir / "site"
        self.put("outside/secret.jpg", b"")
        self.put("outside/deep.jpg", b"")
        self.put("photos/in.jpg", b"", site)
        self.put("photos/sub/x.jpg", b"", site)
        links = {"img/lnk.jpg": "../../outside/secret.jpg",
                 "img/out": "../../outside",
                 "img/abs.jpg": str(self.dir / "outside/secret.jpg"),
                 "img/up": "..",
                 "top": "img/up/..",  # above the site: ".." of the site
                 "img/in.jpg": "../photos/in.jpg",
                 "img/pics": "../photos",
                 "img/chain.jpg": "in.jpg",
                 "img/loop.jpg": "loop.jpg"}
        for name, target in links.items():
            (site / name).parent.mkdir(parents=True, exist_ok=True)
            (site / name).symlink_to(target)
        page = self.put("index.html", b'"img/lnk.png" "img/out/deep.png" '
                        b'"img/abs.png" "top/outside/deep.png" '
                        b'"img/loop.png" "img/in.png" "img/pics/sub/x.png" '
                        b'"img/chain.png" "img/up/photos/in.png"', site)
        self.assert_silent_success(run("-e", str(site)))
        self.assertEqual(page.read_bytes(), b'"img/lnk.png" "img/out/deep.png" '
                         b'"img/abs.png" "top/outside/deep.png" '
                         b'"img/loop.png" "img/in.jpg" "img/pics/sub/x.jpg" '
                         b'"img/chain.jpg" "img/up/photos/in.jpg"')

    def test_a_backslash_is_part_of_a_name(self):
        # Here a backslash is a character of a name: the folder "r\sub"
        # beside the root "r" is not its subfolder "sub", and "site\" is a
        # folder's whole name.
        self.put("r/sub/x.jpg", b"")
        self.put("r\\sub/y.jpg", b"")
        page = self.put("r\\sub/p.html", b'"x.png" "y.png"')
        self.assert_silent_success(
            run("-e", "--root", str(self.dir / "r"), str(page.parent)))
        self.assertEqual(page.read_bytes(), b'"x.png" "y.jpg"')
        self.put("site\\/css/img/a.jpg", b"")
        css = self.put("site\\/css/style.css", b"url(img/a.png)")
        self.assert_silent_success(run("-e", str(self.dir / "site\\")))
        self.assertEqual(css.read_bytes(), b"url(img/a.jpg)")

    def test_a_root_that_is_no_folder(self):
        site = self.site()
        result = run("-v", "-e", "--root", str(site / "missing"), str(site))
        self.assert_box_lines(
            result,
            f"png2jpg-refs: {site}/missing: open: No such file or directory\n")
        self.assertEqual((site / "index.html").read_bytes(), PAGE)

    def assert_box_lines(self, result, start):
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.decode().startswith(start), result.stderr)


if __name__ == "__main__":
    unittest.main()
