"""End-to-end tests of --convert: which PNG images become JPEG files, how
the JPEG is made and put in place, and the references that follow."""

import os
import pathlib
import re
import signal
import struct
import subprocess
import time
import unittest
import zlib

from fixtures import EMULATOR, NO_DISPLAY_ENV, PROGRAM, TempDirCase, command, run
from test_only_existing import CSS, DATA, PAGE, SCRIPT

ICC = pathlib.Path("/usr/share/color/icc/sRGB.icc")
# A smooth picture, as photographs are, and one pixel of it see-through.
PHOTO = ["-seed", "7", "-size", "320x240", "plasma:fractal", "-blur", "0x1"]
HOLE = ["-alpha", "set", "-region", "1x1+5+5", "-alpha", "transparent",
        "+region"]
# Flat areas of few colours, as screenshots and icons are.
SCREENSHOT = ["-size", "320x240", "xc:white", "-fill", "navy", "-draw",
              "rectangle 20,20 300,60", "-fill", "gray", "-draw",
              "rectangle 20,80 150,220"]
# Exif data (big-endian TIFF) with one entry: the orientation, 6 (turned a
# quarter clockwise).
EXIF_TURNED = (b"MM\0*\0\0\0\x08\0\x01" + struct.pack(">HHIHH", 0x0112, 3, 1, 6, 0)
               + b"\0\0\0\0")

# Each PNG kind ImageMagick makes: its name, how, the header it must have
# (bit depth, colour type, interlace, whether it has tRNS), and what
# --convert decides.
KINDS = [
    ("rgb.png", [*PHOTO, "PNG24:{}"], (8, 2, 0, False), "convert"),
    ("rgba-opaque.png", [*PHOTO, "-alpha", "opaque", "PNG32:{}"],
     (8, 6, 0, False), "convert"),
    ("rgba-hole.png", [*PHOTO, *HOLE, "PNG32:{}"], (8, 6, 0, False),
     "keep: transparency"),
    ("palette.png", [*PHOTO, "-colors", "128", "PNG8:{}"], (8, 3, 0, False),
     "convert"),
    ("palette-trns.png", [*PHOTO, *HOLE, "-colors", "128", "PNG8:{}"],
     (8, 3, 0, True), "keep: transparency"),
    ("grey.png", [*PHOTO, "-colorspace", "Gray", "-depth", "8", "-define",
                  "png:color-type=0", "PNG:{}"], (8, 0, 0, False), "convert"),
    ("grey-alpha.png", [*PHOTO, "-colorspace", "Gray", *HOLE, "-depth", "8",
                        "-define", "png:color-type=4", "PNG:{}"],
     (8, 4, 0, False), "keep: transparency"),
    ("deep.png", [*PHOTO, "-depth", "16", "PNG48:{}"], (16, 2, 0, False),
     "convert"),
    ("interlaced.png", [*PHOTO, "-interlace", "PNG", "PNG24:{}"],
     (8, 2, 1, False), "convert"),
    ("screenshot.png", [*SCREENSHOT, "{}"], (2, 3, 0, False),
     "keep: JPEG not 10 % smaller"),
]


def magick(*args):
    subprocess.run(["convert", *args], check=True, capture_output=True,
                   timeout=120)


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data)))


def chunks(png):
    """The chunks of png: (offset, kind, data)."""
    at = 8
    while at + 8 <= len(png):
        size, = struct.unpack(">I", png[at:at + 4])
        yield at, png[at + 4:at + 8], png[at + 8:at + 8 + size]
        at += 12 + size


def with_chunk(png, kind, data):
    """png with a chunk added just after IHDR."""
    return png[:33] + chunk(kind, data) + png[33:]


def header(png):
    """Bit depth, colour type, interlace, and whether it has tRNS."""
    kinds = {kind: data for _, kind, data in chunks(png)}
    ihdr = kinds[b"IHDR"]
    return ihdr[8], ihdr[9], ihdr[12], b"tRNS" in kinds


def bilevel(width, height):
    """A valid PNG of one bit per pixel, all black: small on disk, huge
    once decoded."""
    ihdr = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    packer = zlib.compressobj(9)
    row = bytes(1 + (width + 7) // 8)
    data = b"".join(packer.compress(row) for _ in range(height))
    data += packer.flush()
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", data)
            + chunk(b"IEND", b""))


def decisions(result):
    """The decision lines of a listing, by the image's name."""
    lines = {}
    for line in result.stdout.decode().splitlines():
        found = re.match(r"(convert|keep): (.*?\.png)(:| )(.*)", line)
        if found:
            lines[pathlib.Path(found[2]).name] = line
    return lines


class Decisions(TempDirCase):
    def test_each_kind_is_converted_or_kept_with_its_reason(self):
        for name, args, _, _ in KINDS:
            magick(*[a.format(self.dir / name) for a in args])
        photo = (self.dir / "rgb.png").read_bytes()
        self.put("animated.png", with_chunk(photo, b"acTL", bytes(8)))
        self.put("holds-a-jpeg.png", b"")
        magick(str(self.dir / "rgb.png"), "JPEG:" + str(self.dir / "holds-a-jpeg.png"))
        expected = {name: decided for name, _, _, decided in KINDS}
        expected.update({"animated.png": "keep: animated",
                         "holds-a-jpeg.png": "keep: not a PNG image"})
        for name, _, kind, _ in KINDS:
            self.assertEqual(header((self.dir / name).read_bytes()), kind, name)
        before = sorted(p.name for p in self.dir.iterdir())

        # A dry run decides the same, and writes nothing.
        for args, wrote in (("-n", False), ("-v", True)):
            result = run(args, "--convert", str(self.dir))
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = decisions(result)
            self.assertEqual(set(lines), set(expected))
            for name, decided in expected.items():
                line = lines[name]
                self.assertTrue(line.startswith(decided.split(": ")[0] + ":"), line)
                if decided.startswith("keep"):
                    self.assertTrue(line.endswith(decided.split(": ")[1])
                                    or "(" in line, line)
                else:
                    self.assertRegex(line, r" \d+ KiB -> \d+ KiB$")
            if not wrote:
                self.assertEqual(sorted(p.name for p in self.dir.iterdir()), before)

        for name, decided in expected.items():
            jpg = self.dir / name.replace(".png", ".jpg")
            self.assertEqual(jpg.exists(), decided == "convert", name)
            if not jpg.exists():
                continue
            progressive, sampling, quality, space = subprocess.run(
                ["identify", "-format",
                 "%[interlace] %[jpeg:sampling-factor] %Q %[colorspace]",
                 str(jpg)], capture_output=True, check=True).stdout.split()
            self.assertEqual((progressive, quality), (b"JPEG", b"85"), name)
            self.assertEqual((sampling, space),
                             (b"1x1", b"Gray") if name == "grey.png"
                             else (b"2x2,1x1,1x1", b"sRGB"), name)
        # Nothing left under a temporary name.
        self.assertEqual([p for p in self.dir.iterdir() if ".tmp" in p.name], [])

    def test_quality_and_pixel_limit_are_options(self):
        magick(*PHOTO, str(self.dir / "a.png"))
        result = run("-v", "--convert", "--max-pixels", "76799", str(self.dir))
        self.assertIn(b"keep: " + bytes(self.dir / "a.png") + b": too many pixels",
                      result.stdout)
        self.assertFalse((self.dir / "a.jpg").exists())
        self.assertEqual(run("--convert", "--quality", "50", str(self.dir)).returncode, 0)
        quality = subprocess.run(["identify", "-format", "%Q", str(self.dir / "a.jpg")],
                                 capture_output=True, check=True).stdout
        self.assertEqual(quality, b"50")
        for bad in (("--quality", "0"), ("--quality", "101"), ("--quality", "8x"),
                    ("--max-pixels", "0"), ("--max-pixels", "-3")):
            result = run("--convert", *bad, str(self.dir))
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"invalid argument", result.stderr)


class Quality(TempDirCase):
    def test_photo_psnr_profile_and_orientation(self):
        for name, extra in (("photo.png", ["PNG24:"]), ("deep.png", ["-depth", "16", "PNG48:"])):
            png = self.dir / name
            magick(*PHOTO, "-profile", str(ICC), *extra[:-1], extra[-1] + str(png))
            png.write_bytes(with_chunk(png.read_bytes(), b"eXIf", EXIF_TURNED))
        result = run("--convert", str(self.dir))
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in ("photo", "deep"):
            jpg = self.dir / f"{name}.jpg"
            psnr = subprocess.run(
                ["compare", "-metric", "PSNR", str(self.dir / f"{name}.png"),
                 str(jpg), "null:"], capture_output=True).stderr
            self.assertGreaterEqual(float(psnr.split()[0]), 36.0, name)
            verbose = subprocess.run(["identify", "-verbose", str(jpg)],
                                     capture_output=True, check=True).stdout
            self.assertIn(b"Profile-icc: " + str(ICC.stat().st_size).encode(),
                          verbose)
            self.assertIn(b"Profile-exif: " + str(6 + len(EXIF_TURNED)).encode(), verbose)
            self.assertIn(b"Orientation: RightTop", verbose)

    def setUp(self):
        super().setUp()
        if not ICC.exists():
            self.skipTest(f"missing tools; install icc-profiles-free ({ICC})")


class Failures(TempDirCase):
    def test_damaged_and_cut_images_fail_named_and_the_rest_goes_on(self):
        magick(*PHOTO, str(self.dir / "good.png"))
        photo = (self.dir / "good.png").read_bytes()
        idat = next(at for at, kind, _ in chunks(photo) if kind == b"IDAT")
        size, = struct.unpack(">I", photo[idat:idat + 4])
        crc = idat + 8 + size
        self.put("crc.png", photo[:crc] + bytes([photo[crc] ^ 1]) + photo[crc + 1:])
        self.put("cut.png", photo[:len(photo) // 2])
        self.put("cut-header.png", photo[:20])
        self.put("index.html", b'<img src="crc.png"><img src="cut.png"><img src="good.png">')
        result = run("-v", "--convert", str(self.dir))
        self.assertEqual(result.returncode, 1)
        errors = result.stderr.decode()
        for name, reason in (("crc.png", "damaged PNG: a chunk's CRC is wrong"),
                             ("cut.png", "the PNG ends early"),
                             ("cut-header.png", "the PNG ends early")):
            self.assertIn(f"{self.dir / name}: png_read: {reason}", errors)
            self.assertFalse((self.dir / name.replace(".png", ".jpg")).exists())
        self.assertTrue((self.dir / "good.jpg").exists())
        self.assertEqual((self.dir / "index.html").read_bytes(),
                         b'<img src="crc.png"><img src="cut.png"><img src="good.jpg">')
        self.assertEqual([p for p in self.dir.iterdir() if ".tmp" in p.name], [])

    def test_an_image_over_the_pixel_limit_is_never_decoded(self):
        # 900 megapixels: 112 MiB of rows decoded, in 110 KiB of PNG.
        path = self.put("bomb.png", bilevel(30000, 30000))
        report = self.dir / "peak"
        result = subprocess.run(
            ["/usr/bin/time", "-o", str(report), "-f", "%M",
             *command("-v", "--convert", str(path))],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
            env=NO_DISPLAY_ENV)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b": too many pixels", result.stdout)
        self.assertFalse((self.dir / "bomb.jpg").exists())
        if not EMULATOR:  # the emulator's own memory would be measured
            self.assertLess(int(report.read_text().split()[-1]), 16 << 10)


class Placing(TempDirCase):
    def test_an_existing_jpg_is_never_replaced_and_counts_as_converted(self):
        magick(*PHOTO, str(self.dir / "a.png"))
        jpg = self.put("a.jpg", b"\xff\xd8 the user's own\0")
        self.put("index.html", b'<img src="a.png">')
        result = run("-v", "--convert", str(self.dir))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b": a.jpg already there", result.stdout)
        self.assertEqual(jpg.read_bytes(), b"\xff\xd8 the user's own\0")
        self.assertEqual((self.dir / "index.html").read_bytes(), b'<img src="a.jpg">')

    @unittest.skipIf(EMULATOR, "timing under the emulator")
    def test_a_killed_run_leaves_no_partial_jpg(self):
        big = ["-seed", "3", "-size", "3000x2000", "plasma:fractal"]
        magick(*big, str(self.dir / "a.png"))
        process = subprocess.Popen(command("--convert", str(self.dir)),
                                   stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=NO_DISPLAY_ENV)
        deadline = time.monotonic() + 30
        while not any(".tmp" in name for name in os.listdir(self.dir)):
            self.assertLess(time.monotonic(), deadline)
            self.assertIsNone(process.poll(), "ended before it was killed")
            time.sleep(0.001)
        process.send_signal(signal.SIGKILL)
        process.wait()
        names = sorted(os.listdir(self.dir))
        self.assertNotIn("a.jpg", names)
        (left,) = [name for name in names if name != "a.png"]
        self.assertRegex(left, r"^\.a\.jpg\.tmp[a-z0-9]{6}$")
        # A later run converts the image and leaves the leftover alone: a
        # hidden name, never walked.
        result = run("-v", "--convert", str(self.dir))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(list(decisions(result)), ["a.png"])
        self.assertEqual(sorted(os.listdir(self.dir)), sorted([*names, "a.jpg"]))


class Undo(TempDirCase):
    def test_the_undo_removes_the_jpegs_still_as_written(self):
        for name in ("a.png", "b.png"):
            magick(*PHOTO, str(self.dir / name))
        page = self.put("index.html", b'<img src="a.png"><img src="b.png">')
        journal = self.new_dir() / "journal"
        result = run("--undo-log", str(journal), "--convert", str(self.dir))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(page.read_bytes(), b'<img src="a.jpg"><img src="b.jpg">')
        # The user changed one since: it stays, named.
        (self.dir / "b.jpg").write_bytes(b"edited")
        for args in (("-n",), ("-v",)):
            result = run(*args, "--undo", str(journal))
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"remove: " + bytes(self.dir / "a.jpg") + b"\n", result.stdout)
            self.assertIn(bytes(self.dir / "b.jpg") + b": remove: not the file the run "
                          b"wrote: changed or replaced since", result.stderr)
            self.assertEqual((self.dir / "a.jpg").exists(), args == ("-n",))
        self.assertEqual((self.dir / "b.jpg").read_bytes(), b"edited")
        self.assertEqual(page.read_bytes(), b'<img src="a.png"><img src="b.png">')
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()),
                         ["a.png", "b.jpg", "b.png", "index.html"])


class Site(TempDirCase):
    """The site of the --only-existing tests, its images real now."""

    def site(self):
        site = self.dir / "site"
        for name, args in (("img/hero.png", PHOTO), ("my photo.png", PHOTO),
                           ("img/logo.png", [*PHOTO, *HOLE]),
                           ("favicon.png", ["-size", "16x16", "xc:navy"])):
            (site / name).parent.mkdir(parents=True, exist_ok=True)
            magick(*args, "PNG32:" + str(site / name) if "logo" in name
                   else str(site / name))
        for name, data in (("index.html", PAGE), ("css/style.css", CSS),
                           ("js/app.js", SCRIPT), ("data/list.json", DATA)):
            self.put(name, data, site)
        return site

    def pages(self, site):
        return {p: p.read_bytes() for p in site.rglob("*")
                if p.suffix in (".html", ".css", ".js", ".json")}

    def test_references_follow_exactly_the_converted_images(self):
        site = self.site()
        before = self.pages(site)
        dry = run("-n", "--convert", str(site))
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual(self.pages(site), before)
        self.assertFalse(list(site.rglob("*.jpg")))

        result = run("-v", "--convert", str(site))
        self.assertEqual(result.returncode, 0, result.stderr)
        # The dry run listed what the real run did, the same references.
        self.assertEqual(dry.stdout, result.stdout)
        self.assertEqual(sorted(p.relative_to(site).as_posix() for p in site.rglob("*.jpg")),
                         ["img/hero.jpg", "my photo.jpg"])
        lines = decisions(result)
        self.assertTrue(lines["logo.png"].endswith(": transparency"))
        self.assertIn("JPEG not 10 % smaller", lines["favicon.png"])
        index = (site / "index.html").read_bytes()
        self.assertEqual(index, PAGE.replace(
            b'"img/hero.png"', b'"img/hero.jpg"').replace(
            b'"img/hero.png 1x', b'"img/hero.jpg 1x').replace(
            b"my%20photo.png", b"my%20photo.jpg"))
        for page, data in self.pages(site).items():
            # No reference to hero's or my photo's PNG is left, and every
            # .jpg named is there.
            if page.name == "index.html":
                continue
            self.assertNotIn(b"hero.png", data)
            self.assertEqual(data, before[page].replace(b"hero.png", b"hero.jpg"))
        for name in re.findall(rb'[\w%/@.-]+\.jpg', index):
            self.assertTrue((site / name.decode().replace("%20", " ")).exists(), name)

    def test_a_diff_shows_the_references_as_if_converted(self):
        site = self.site()
        result = run("--diff", "--convert", str(site))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b'+<img src="img/hero.jpg" alt="converted">', result.stdout)
        # The decisions go to standard error, the diff keeps standard output.
        self.assertIn(b"convert: " + bytes(site / "img/hero.png") + b" ", result.stderr)
        self.assertNotIn(b"convert: ", result.stdout)
        self.assertFalse(list(site.rglob("*.jpg")))

    def test_images_and_pages_named_alone(self):
        site = self.site()
        result = run("-v", "--convert", str(site / "img/hero.png"),
                     str(site / "img/logo.png"), str(site / "index.html"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(decisions(result)), ["hero.png", "logo.png"])
        self.assertEqual([p.name for p in site.rglob("*.jpg")], ["hero.jpg"])
        index = (site / "index.html").read_bytes()
        self.assertIn(b'<img src="img/hero.jpg" alt="converted"> '
                      b'<img src="img/logo.png" alt="kept">', index)
        self.assertIn(b"my%20photo.png", index)


if __name__ == "__main__":
    unittest.main()
