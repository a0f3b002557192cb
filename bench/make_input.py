#!/usr/bin/env python3
"""Writes a deterministic HTML-like page of a given size for the benchmarks:
markup and text with about one ".png" reference per 2 KiB, plus ".PNG" and
".pngs" forms that test the exact match. With --one-line the same bytes come
without line breaks, like minified JavaScript.

Usage: make_input.py SIZE OUT [--one-line]   (SIZE in bytes, or with K or M)
"""

import random
import sys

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


def page(size, rng):
    paragraphs = [paragraph(rng) for _ in range(4096)]
    parts = ["<!DOCTYPE html>\n<html>\n<head><style>"
             "body { background: url(pattern.png); }</style></head>\n<body>\n"]
    length = len(parts[0])
    since_reference = 0
    while length < size:
        piece = rng.choice(paragraphs)
        since_reference += len(piece)
        if since_reference >= 1800:
            piece += reference(rng)
            since_reference = 0
        parts.append(piece)
        length += len(piece)
    return "".join(parts).encode()[:size]


def main():
    size_text, out = sys.argv[1], sys.argv[2]
    units = {"K": 1 << 10, "M": 1 << 20}
    size = int(size_text[:-1]) * units[size_text[-1]] if size_text[-1] in units \
        else int(size_text)
    data = page(size, random.Random(2026))
    if "--one-line" in sys.argv[3:]:
        data = data.replace(b"\n", b" ")
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
