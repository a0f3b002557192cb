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
"""

import argparse
import os
import random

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


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("size", type=parse_size, help="bytes, or with K, M or G")
    parser.add_argument("out", help="the file to write")
    parser.add_argument("--shape", default="page",
                        choices=("page", "one-line", "sparse", "png-only"))
    parser.add_argument("--site", action="store_true",
                        help="write a folder of pages instead")
    args = parser.parse_args()
    if args.site:
        site(args.out, random.Random(2026))
        return
    with open(args.out, "wb") as f:
        f.write(build(args.shape, args.size, random.Random(2026)))


if __name__ == "__main__":
    main()
