#!/usr/bin/python3
"""The reference for the key image figures: the same key drawn with PIL (Pillow), step by step as the renderer
draws it (a line per gradient row, the title, the badge circle and its text, the banner bar and its text, all in
DejaVu Sans), then turned a half turn and saved as a quality-90 JPEG in memory, as a deck that takes JPEG needs.

Prints one JSON object: {"draw_us": {size: median µs}, "draw_jpeg_us": {size: median µs}, "pil": version}. Used by
scripts/bench (its figures are divided by those of bench_image_renderer in the report)."""

import argparse
import io
import json
import os
import statistics
import sys
import time

try:
    from PIL import Image, ImageDraw, ImageFont, __version__ as PIL_VERSION
except ImportError:  # scripts/bootstrap bench installs python3-pil
    print(json.dumps({"error": "PIL is not installed"}))
    sys.exit(0)

FONT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "fonts", "DejaVuSans.ttf")


def parse(colour):
    colour = colour.lstrip("#")
    return tuple(int(colour[i:i + 2], 16) for i in (0, 2, 4))


class Renderer:
    """The RX-only antenna selected for receive of the default theme: gradient to top from #009bef to #0620d6,
    title "Ant 1" in white, badge "RX" on #006aa3, banner "- RX ONLY -" on #031072 at the bottom."""

    def __init__(self, size):
        self.w = self.h = size
        self.font = ImageFont.truetype(FONT, 12)

    def centred(self, draw, text, colour, box_w, box_h, x0=0, y0=0):
        left, top, right, bottom = draw.textbbox((0, 0), text, font=self.font)
        w, h = right - left, bottom - top
        draw.text((x0 + (box_w - w) // 2, y0 + (box_h - h) // 2), text, font=self.font, fill=colour)

    def draw(self):
        image = Image.new("RGB", (self.w, self.h), (0, 0, 0))
        d = ImageDraw.Draw(image)
        c1, c2 = parse("#0620d6"), parse("#009bef")  # "to top" swaps the colours
        for y in range(self.h):
            t = y / self.h
            colour = tuple(int(a * (1 - t) + b * t) for a, b in zip(c1, c2))
            d.line([(0, y), (self.w, y)], fill=colour)
        self.centred(d, "Ant 1", parse("#ffffff"), self.w, self.h)
        x0, y0 = self.w - 20 - 2, 2
        d.ellipse([x0, y0, x0 + 20, y0 + 20], fill=parse("#006aa3"))
        self.centred(d, "RX", parse("#ffffff"), 20, 20, x0, y0)
        y0 = self.h - 15
        d.rectangle([0, y0, self.w, y0 + 15], fill=parse("#031072"))
        self.centred(d, "- RX ONLY -", parse("#ffffff"), self.w, 15, 0, y0)
        return image

    def draw_and_encode(self):
        image = self.draw().transpose(Image.Transpose.ROTATE_180)
        out = io.BytesIO()
        image.save(out, format="JPEG", quality=90)
        return out.getvalue()


def median_us(fn, repetitions, seconds):
    """Median over `repetitions` runs of the mean time of one call, each run about `seconds` long."""
    calls = 1
    start = time.perf_counter()
    while time.perf_counter() - start < seconds / 10:
        fn()
        calls += 1
    per_run = max(1, int(calls * 10 / max(1, repetitions)))
    results = []
    for _ in range(repetitions):
        start = time.perf_counter()
        for _ in range(per_run):
            fn()
        results.append((time.perf_counter() - start) / per_run * 1e6)
    return statistics.median(results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="72,96")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=1.0, help="length of one repetition")
    args = parser.parse_args()
    result = {"pil": PIL_VERSION, "draw_us": {}, "draw_jpeg_us": {}}
    for size in (int(s) for s in args.sizes.split(",")):
        renderer = Renderer(size)
        result["draw_us"][str(size)] = median_us(renderer.draw, args.repetitions, args.seconds)
        result["draw_jpeg_us"][str(size)] = median_us(renderer.draw_and_encode, args.repetitions, args.seconds)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
