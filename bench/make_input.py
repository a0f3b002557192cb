#!/usr/bin/env python3
"""Writes a deterministic input of a given size for the benchmarks.

Shapes:
  page      HTML-like markup and text with about one ".png" reference per
            2 KiB, plus ".PNG" and ".pngs" forms that test the exact match
  one-line  the same bytes without line breaks, like minified JavaScript
  sparse    an SQL dump with one image path per 64 KiB
  png-only  nothing but ".png"

With --site, OUT is a folder, filled like a site: 10,000 pages of 4 to 40
KiB of the page shape in 100 folders (the size is ignored), and in img/ the
JPEG files of every tenth photo they name (empty), for --only-existing.

With --photos DISTINCT, OUT is a folder of SIZE photos (the size is their
number) for --convert: a hundred in each album-NN/ with an index.html that
names them, and an index.html at the top that names them all. They are
copies of 36 distinct images of 1 to 4 megapixels, smooth as photographs
are (ImageMagick's plasma:fractal, blurred, enlarged and given a little
noise, so that a PNG takes about what a photograph's does, 1.5 to 2 bytes a
pixel), made in DISTINCT unless they are there already, each with its PPM
for cjpeg, which reads no PNG.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess

WORDS = ("the quick brown fox jumps over a lazy dog while images load "
         "from the server and style sheets cascade into every section").split()


def paragraph(rng):
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(8, 40)))
    return f"<p class=\"text-{rng.randint(0, 99)}\">{words}. {words}.</p>\n"


def reference(rng):
    name = f"img/photo-{rng.randint(0, 99999)}"
    form = rng.random()
    if form < 0.85:
        return f'<img src="{name}.png" alt="photo">\n'
    if form < 0.95:
        return f'<img src="{name}.PNG" alt="upper-case, kept">\n'
    return f'<a href="{name}.pngs">a longer word</a>\n'


def pieces(rng, every, filler, mark):
    """Filler pieces, with a mark after each `every` bytes or so."""
    since = 0
    while True:
        piece = filler(rng)
        since += len(piece)
        if since >= every:
            piece += mark(rng)
            since = 0
        yield piece


def row(rng):
    words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 12)))
    return f"INSERT INTO posts VALUES ({rng.randint(0, 10**9)}, '{words}');\n"


def image_row(rng):
    return f"INSERT INTO images VALUES ({rng.randint(0, 10**6)}, 'uploads/{rng.randint(0, 99999)}.png');\n"


def build(shape, size, rng, paragraphs=None):
    if shape == "png-only":
        return (b".png" * (size // 4 + 1))[:size]
    if shape == "sparse":
        source = pieces(rng, 64 << 10, row, image_row)
        head = "-- dump\n"
    else:
        paragraphs = paragraphs or [paragraph(rng) for _ in range(4096)]
        source = pieces(rng, 1800, lambda r: r.choice(paragraphs), reference)
        head = ("<!DOCTYPE html>\n<html>\n<head><style>"
                "body { background: url(pattern.png); }</style></head>\n<body>\n")
    parts, length = [head], len(head)
    while length < size:
        piece = next(source)
        parts.append(piece)
        length += len(piece)
    data = "".join(parts).encode()[:size]
    return data.replace(b"\n", b" ") if shape == "one-line" else data


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1:].upper() in units:
        return int(text[:-1]) * units[text[-1].upper()]
    return int(text)


def site(out, rng):
    paragraphs = [paragraph(rng) for _ in range(4096)]
    os.makedirs(os.path.join(out, "img"))
    for number in range(0, 100000, 10):
        open(os.path.join(out, "img", f"photo-{number}.jpg"), "wb").close()
    for folder in range(100):
        os.mkdir(os.path.join(out, f"section-{folder:02}"))
        for page in range(100):
            size = rng.randint(4 << 10, 40 << 10)
            path = os.path.join(out, f"section-{folder:02}", f"page-{page:02}.html")
            with open(path, "wb") as f:
                f.write(build("page", size, rng, paragraphs))
    # A git work tree, with an ignore file in every folder, as a site's
    # repository has them; none of their patterns names a page.
    os.mkdir(os.path.join(out, ".git"))
    for folder in ["", *(f"section-{n:02}" for n in range(100)), "img"]:
        with open(os.path.join(out, folder, ".gitignore"), "w") as f:
            f.write("*.log\n/tmp/\nnode_modules/\n*.min.js\n!keep.min.js\n")


# The photos' sizes, landscape and portrait: 1.0 to 4.0 megapixels.
PHOTO_SIZES = ((1152, 864), (1280, 960), (1600, 1200), (1920, 1080), (2048, 1536),
               (2304, 1728), (864, 1152), (1200, 1600), (1536, 2048))
DISTINCT = 36


def distinct_photo(folder, number):
    width, height = PHOTO_SIZES[number % len(PHOTO_SIZES)]
    png = os.path.join(folder, f"distinct-{number:02}.png")
    if os.path.exists(png):
        return
    # The plasma at half the size, then enlarged: a fractal of 4
    # megapixels takes ImageMagick many seconds.
    subprocess.run(
        ["convert", "-seed", str(number + 1), "-size", f"{width // 2}x{height // 2}",
         "plasma:fractal", "-blur", "0x2", "-resize", f"{width}x{height}!",
         "-attenuate", "0.25", "+noise", "Gaussian", "-depth", "8",
         "-define", "png:exclude-chunks=date,time", png + ".tmp.png"], check=True)
    subprocess.run(["convert", png + ".tmp.png", "-depth", "8",
                    os.path.join(folder, f"distinct-{number:02}.ppm")], check=True)
    os.rename(png + ".tmp.png", png)


def photos(out, count, folder):
    os.makedirs(folder, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        list(pool.map(lambda n: distinct_photo(folder, n), range(DISTINCT)))
    rng = random.Random(2026)
    names = []
    for number in range(count):
        album = f"album-{number // 100:02}"
        if number % 100 == 0:
            os.makedirs(os.path.join(out, album))
        name = f"photo-{number:04}.png"
        source = os.path.join(folder, f"distinct-{rng.randrange(DISTINCT):02}.png")
        shutil.copyfile(source, os.path.join(out, album, name))
        names.append((album, name))
    def page(path, links):
        with open(path, "w") as f:
            f.write("<!DOCTYPE html>\n<html>\n<body>\n")
            f.writelines(f'<a href="{link}"><img src="{link}" alt="photo"></a>\n'
                         for link in links)
            f.write("</body>\n</html>\n")
    page(os.path.join(out, "index.html"), (f"{album}/{name}" for album, name in names))
    for album in sorted({album for album, _ in names}):
        page(os.path.join(out, album, "index.html"),
             (name for other, name in names if other == album))


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("size", type=parse_size, help="bytes, or with K, M or G")
    parser.add_argument("out", help="the file to write")
    parser.add_argument("--shape", default="page",
                        choices=("page", "one-line", "sparse", "png-only"))
    parser.add_argument("--site", action="store_true",
                        help="write a folder of pages instead")
    parser.add_argument("--photos", metavar="DISTINCT",
                        help="write a folder of SIZE photos instead, copies of those in DISTINCT")
    args = parser.parse_args()
    if args.photos:
        photos(args.out, args.size, args.photos)
        return
    if args.site:
        site(args.out, random.Random(2026))
        return
    with open(args.out, "wb") as f:
        f.write(build(args.shape, args.size, random.Random(2026)))


if __name__ == "__main__":
    main()
