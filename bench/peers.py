#!/usr/bin/python3
"""How near histeq comes to OpenCV's and scikit-image's CLAHE with their settings converted by
histeq.limit_from and tile_size, on real grey 8-bit photographs: the built-in photograph (its
grey by cv2.cvtColor) and the pictures Debian's python3-skimage ships in skimage.data.

For each picture and setting, our result with the converted limit and grid against the
library's own:
  OpenCV   cv2.createCLAHE(clipLimit=c, tileGridSize=(8, 8)).apply(grey), against
           histeq.equalize(grey, tiles=(8, 8), limit=histeq.limit_from("opencv", c, ...))
  skimage  equalize_adapthist(grey, clip_limit=f) at its default kernel_size (an eighth of each
           side), its float result taken to 8 bits as round(255 x), against
           histeq.equalize(grey, tile_size=that kernel, limit=histeq.limit_from("skimage", f,
           ...))
  each cell: mean absolute difference in levels of 255 / largest difference / share of the
           pixels that come out the same
  as-is    mean absolute difference with the library's number passed unconverted as our limit
           (the skimage value as it is; OpenCV's, above our range, as 1 = no clipping)
  stretched  (skimage) mean and largest difference once ours is given scikit-image's two
           stretches: its input taken to 0-255 by the picture's own minimum and maximum (as
           equalize_adapthist takes it to 14 bits), and its result likewise

--check first confirms the reading of OpenCV's clipLimit the conversion rests on: one tile of
random pictures, clipped at max(1, trunc(c x pixels / 256)), the excess / 256 added to every
level and the rest one a level at a fixed step, mapped by round(cumulative count x (255 /
pixels) in single precision), gives cv2's result pixel for pixel; and of its tiles: a picture
whose sides are not whole tiles is padded at the bottom and the right by tiles - side % tiles
rows and columns (a whole tile more on a side that was whole), mirrored without repeating the
edge.

These are quality figures, not timings. Usage (with the built module on PYTHONPATH):
  PYTHONPATH=build/python /usr/bin/python3 bench/peers.py [--check]
"""
import argparse
import os
import sys

import cv2
import numpy as np
from skimage import data
from skimage.exposure import equalize_adapthist

import histeq

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PICTURES = ["camera", "moon", "coins", "page", "text", "brick", "grass", "gravel", "cell",
            "clock"]


def pictures():
    bgr = cv2.imread(os.path.join(ROOT, "resources", "builtin-photo.jpg"), cv2.IMREAD_COLOR)
    yield "built-in photo", cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)
    for name in PICTURES:
        yield name, getattr(data, name)()


def difference(a, b):
    return np.abs(a.astype(np.int32) - b.astype(np.int32))


def compare(ours, theirs, as_is, stretched=None):
    d = difference(ours, theirs)
    s = difference(stretched, theirs) if stretched is not None else None
    return (d.mean(), int(d.max()), 100.0 * np.mean(d == 0), difference(as_is, theirs).mean(),
            None if s is None else (s.mean(), int(s.max())))


def stretch(a):
    """a taken to 0-255 by its own minimum and maximum, as scikit-image's rescale_intensity."""
    lo, hi = int(a.min()), int(a.max())
    if lo == hi:
        return a
    return np.rint((a.astype(np.float64) - lo) * (255.0 / (hi - lo))).astype(np.uint8)


def opencv_rows(grey, c):
    theirs = cv2.createCLAHE(clipLimit=c, tileGridSize=(8, 8)).apply(grey)
    limit = histeq.limit_from("opencv", c, shape=grey.shape, tiles=(8, 8))
    ours = histeq.equalize(grey, tiles=(8, 8), limit=limit)
    as_is = histeq.equalize(grey, tiles=(8, 8), limit=min(c, 1.0))
    return limit, compare(ours, theirs, as_is)


def skimage_rows(grey, f):
    h, w = grey.shape
    kernel = (max(h // 8, 1), max(w // 8, 1))  # equalize_adapthist's default
    theirs = np.rint(equalize_adapthist(grey, clip_limit=f) * 255).astype(np.uint8)
    size = (kernel[1], kernel[0])
    limit = histeq.limit_from("skimage", f, shape=grey.shape, tile_size=size)
    ours = histeq.equalize(grey, tile_size=size, limit=limit)
    as_is = histeq.equalize(grey, tile_size=size, limit=f)
    stretched = stretch(histeq.equalize(stretch(grey), tile_size=size, limit=limit))
    return limit, compare(ours, theirs, as_is, stretched)


def opencv_model(img, c):
    """OpenCV's CLAHE of one tile as its clipLimit is read here."""
    pixels = img.size
    h = np.bincount(img.ravel(), minlength=256).astype(np.int64)
    if c > 0:
        limit = max(1, int(c * pixels / 256))
        excess = int(np.maximum(h - limit, 0).sum())
        h = np.minimum(h, limit)
        batch, rest = divmod(excess, 256)
        h += batch
        if rest:
            for i in range(0, 256, max(256 // rest, 1)):
                if rest == 0:
                    break
                h[i] += 1
                rest -= 1
    lut = np.cumsum(h).astype(np.float32) * np.float32(255.0 / pixels)
    return np.rint(lut).clip(0, 255).astype(np.uint8)[img]


def check_opencv(trials=300):
    rng = np.random.default_rng(1)
    for _ in range(trials):
        h, w = rng.integers(8, 80, 2)
        img = rng.normal(128, rng.uniform(2, 60), (h, w)).clip(0, 255).astype(np.uint8)
        c = float(rng.choice([0.0, 0.5, 1.0, 1.7, 2.0, 3.3, 4.0, 10.0, 40.0]))
        got = cv2.createCLAHE(clipLimit=c, tileGridSize=(1, 1)).apply(img)
        if not np.array_equal(got, opencv_model(img, c)):
            sys.exit(f"OpenCV's clipLimit read wrongly: {h} x {w}, clipLimit {c}")
    print(f"OpenCV's clipLimit as read here gives cv2's result on {trials} random tiles.")
    # where a side is not whole tiles, both are padded at their far ends by tiles - size % tiles
    # (a whole tile where it was whole), mirrored without repeating the edge
    clahe = cv2.createCLAHE(clipLimit=2.0, tileGridSize=(8, 8))
    for name, grey in pictures():
        h, w = grey.shape
        if h % 8 == 0 and w % 8 == 0:
            continue
        padded = cv2.copyMakeBorder(grey, 0, 8 - h % 8, 0, 8 - w % 8, cv2.BORDER_REFLECT_101)
        if not np.array_equal(clahe.apply(padded)[:h, :w], clahe.apply(grey)):
            sys.exit(f"OpenCV's padding read wrongly: {name}")
    print("OpenCV's padding as read here gives cv2's result on the pictures of other sizes.\n")


def cell(mean, top, equal):
    return f"{mean:.2f} / {top} / {equal:.0f} %"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="check OpenCV's clip first")
    args = parser.parse_args()
    if args.check:
        check_opencv()
    print(f"histeq {histeq.__version__}, OpenCV {cv2.__version__}, scikit-image "
          f"{sys.modules['skimage'].__version__}; each cell: mean / max / equal\n")
    shown = list(pictures())
    clips, shares = (2.0, 40.0), (0.01, 0.03)

    print("| picture | size | " + " | ".join(f"clipLimit {c:g}" for c in clips) +
          " | as-is (limit 1), clipLimit 2 |")
    print("|---|---|" + "---|" * (len(clips) + 1))
    totals = []
    for name, grey in shown:
        rows = [opencv_rows(grey, c)[1] for c in clips]
        totals.append(rows)
        print(f"| {name} | {grey.shape[1]} x {grey.shape[0]} | " +
              " | ".join(cell(*r[:3]) for r in rows) + f" | {rows[0][3]:.2f} |")
    print("| all | | " + " | ".join(
        cell(np.mean([t[i][0] for t in totals]), max(t[i][1] for t in totals),
             np.mean([t[i][2] for t in totals])) for i in range(len(clips))) +
          f" | {np.mean([t[0][3] for t in totals]):.2f} |\n")

    print("| picture | kernel | " + " | ".join(
        f"clip_limit {f:g} | stretched" for f in shares) + " | as-is, clip_limit 0.01 |")
    print("|---|---|" + "---|" * (2 * len(shares) + 1))
    totals = []
    for name, grey in shown:
        rows = [skimage_rows(grey, f)[1] for f in shares]
        totals.append(rows)
        print(f"| {name} | {grey.shape[1] // 8} x {grey.shape[0] // 8} | " + " | ".join(
            cell(*r[:3]) + f" | {r[4][0]:.2f} / {r[4][1]}" for r in rows) +
              f" | {rows[0][3]:.2f} |")
    print("| all | | " + " | ".join(
        cell(np.mean([t[i][0] for t in totals]), max(t[i][1] for t in totals),
             np.mean([t[i][2] for t in totals])) +
        f" | {np.mean([t[i][4][0] for t in totals]):.2f} / {max(t[i][4][1] for t in totals)}"
        for i in range(len(shares))) + f" | {np.mean([t[0][3] for t in totals]):.2f} |")


if __name__ == "__main__":
    main()
