#!/usr/bin/python3
"""What each channel mode does to colour, against OpenCV's Lab recipe (CLAHE with clip 2 and
8 x 8 tiles on the L of cvtColor's Lab).

For the built-in photograph and a few made pictures (a saturated colour chart, a dark
portrait-like scene), each mode of the histeq tool at its defaults (CLAHE, 8 x 8 tiles, limit
0.01) is run and compared with its input:
  hue       mean and 99th percentile of the HSV hue shift in degrees, over the pixels whose
            input saturation is above 0.2
  dS        mean change of HSV saturation (signed), and mean absolute change
  L* gain   RMS contrast (standard deviation) of CIELAB L* after, over before
  Lab hue   mean shift of the CIELAB hue angle in degrees, over the pixels whose chroma is
            above 10 before and after (the hue the lightness mode keeps; HSV hue and CIELAB hue
            are different measures of colour, so keeping one moves the other a little)

A last row per picture, value-best, is the floor of value mode's hue figures: its V' with each
of the other two colours rounded down or up, whichever of the four pairs moves the hue least (never
to grey). No rounding that keeps every channel within one level of c V' / V does better.
Another, lightness-exact, is the floor of lightness mode's: the L* of its result with the input's
a* and b* exactly, back to sRGB in floats, never rounded to samples (chroma reduced at constant L*
and hue where that leaves sRGB). HSV hue is not constant at constant a* and b*, so keeping those
moves it this much before any rounding.

These are quality figures, not timings. Usage:
  /usr/bin/python3 bench/colour_quality.py [--tool build/bin/histeq] [--keep DIR]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import warnings

import cv2
import numpy as np
from skimage import color

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODES = ["combined", "separate", "value", "lightness"]


def colour_chart():
    """Saturated hues in rows of falling value, each patch shaded and noisy, on a dim ground:
    a picture where per-channel equalization visibly moves hues."""
    rng = np.random.default_rng(1)
    h, w = 480, 720
    hsv = np.zeros((h, w, 3), np.float32)
    hsv[..., 2] = 0.15
    for r in range(4):
        for c in range(6):
            y0, x0 = 20 + r * 115, 20 + c * 117
            shade = np.linspace(0.55, 1.0, 100, dtype=np.float32)[None, :]
            hsv[y0:y0 + 100, x0:x0 + 100, 0] = c * 60 + r * 15
            hsv[y0:y0 + 100, x0:x0 + 100, 1] = 1.0 - 0.15 * r
            hsv[y0:y0 + 100, x0:x0 + 100, 2] = (0.9 - 0.2 * r) * shade
    rgb = cv2.cvtColor(hsv, cv2.COLOR_HSV2RGB)
    rgb += rng.normal(0, 0.01, rgb.shape).astype(np.float32)
    return to_bgr8(rgb)


def dark_portrait():
    """A low-key scene: a warm, shaded face-like ellipse and shoulders before a dark blue-grey
    background with a dim window light, most pixels below a quarter of the range."""
    rng = np.random.default_rng(2)
    h, w = 600, 480
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    rgb = np.empty((h, w, 3), np.float32)
    back = 0.05 + 0.10 * np.exp(-((x - 400) ** 2 + (y - 120) ** 2) / (2 * 90.0 ** 2))
    rgb[...] = back[..., None] * np.array([0.8, 0.9, 1.1], np.float32)
    face = ((x - 240) / 110) ** 2 + ((y - 250) / 145) ** 2 < 1
    light = np.clip(1.0 - (x - 180) / 260, 0.25, 1.0) * 0.30
    skin = np.array([1.0, 0.72, 0.58], np.float32)
    rgb[face] = (light[face, None] * skin)
    body = (y > 400) & (((x - 240) / 230) ** 2 + ((y - 640) / 240) ** 2 < 1)
    rgb[body] = (0.06 + 0.04 * np.sin(x[body] / 9))[:, None] * np.array([0.5, 0.3, 0.25])
    rgb += rng.normal(0, 0.006, rgb.shape).astype(np.float32)
    return to_bgr8(rgb)


def to_bgr8(rgb):
    return cv2.cvtColor((np.clip(rgb, 0, 1) * 255 + 0.5).astype(np.uint8), cv2.COLOR_RGB2BGR)


def opencv_lab(bgr):
    lab = cv2.cvtColor(bgr, cv2.COLOR_BGR2LAB)
    l, a, b = cv2.split(lab)
    l = cv2.createCLAHE(clipLimit=2.0, tileGridSize=(8, 8)).apply(l)
    return cv2.cvtColor(cv2.merge([l, a, b]), cv2.COLOR_LAB2BGR)


def run_tool(tool, path, mode, workdir):
    out = os.path.join(workdir, "%s-%s.png" % (os.path.splitext(os.path.basename(path))[0],
                                               mode))
    subprocess.run([tool, path, "--channels", mode, "-o", out, "--quiet"], check=True)
    picture = cv2.imread(out, cv2.IMREAD_COLOR)
    if picture is None:
        sys.exit("cannot read the tool's result " + out)
    return picture


def value_best(before, value):
    """The value mode's result `value` rounded to keep hue best: each pixel's largest colour is
    V' (the largest of `value`), the middle m and the smallest n become m V' / V and n V' / V
    rounded down or up, the pair (m', n') with the least |(m' - n') / (V' - n') - (m - n) / (V -
    n)|, the HSV hue's move, compared exactly in integers."""
    c = before.astype(np.int64)
    v, to = c.max(-1), value.astype(np.int64).max(-1)
    n = c.min(-1)
    m = c.sum(-1) - v - n
    den = np.maximum(v, 1)
    spread, rise = v - n, m - n
    best = None
    for mi in (m * to // den, -(-m * to // den)):
        for ni in (n * to // den, -(-n * to // den)):
            g = to - ni
            move = np.abs((mi - ni) * spread - rise * g)
            # a grey pair (g = 0) never wins
            move = np.where(g > 0, move, np.iinfo(np.int64).max // 2**20)
            g = np.maximum(g, 1)
            if best is None:
                best = [mi, ni, move, g]
                continue
            better = move * best[3] < best[2] * g
            best = [np.where(better, x, y) for x, y in zip((mi, ni, move, g), best)]
    out = np.where(c == v[..., None], to[..., None],
                   np.where(c == n[..., None], best[1][..., None], best[0][..., None]))
    return out.astype(np.uint8)


def unit_rgb(bgr):
    return cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB).astype(np.float64) / 255


def lightness_exact(before, lightness):
    """RGB floats in 0..1 of L* from `lightness` and a*, b* from `before`, unrounded; where that
    lies outside sRGB, a* and b* are scaled down together (by bisection) until it lies inside."""
    lab = color.rgb2lab(unit_rgb(before))
    lab[..., 0] = color.rgb2lab(unit_rgb(lightness))[..., 0]

    def linear(scale):
        scaled = lab * np.stack([np.ones_like(scale), scale, scale], -1)
        with warnings.catch_warnings():  # colours past the gamut, which the search brings in
            warnings.simplefilter("ignore")
            xyz = color.lab2xyz(scaled)
        return xyz @ color.colorconv.rgb_from_xyz.T

    def inside(lin):
        return np.all((lin >= -1e-9) & (lin <= 1 + 1e-9), -1)

    lo, hi = np.zeros(lab.shape[:2]), np.ones(lab.shape[:2])
    outside = ~inside(linear(hi))
    for _ in range(30):
        mid = (lo + hi) / 2
        fits = inside(linear(mid))
        lo = np.where(outside & fits, mid, lo)
        hi = np.where(outside & ~fits, mid, hi)
    lin = np.clip(linear(np.where(outside, lo, 1.0)), 0, 1)
    return np.where(lin > 0.0031308, 1.055 * lin ** (1 / 2.4) - 0.055, 12.92 * lin)


def measures(rgb0, rgb1):
    hsv0, hsv1 = color.rgb2hsv(rgb0), color.rgb2hsv(rgb1)
    coloured = hsv0[..., 1] > 0.2
    shift = np.abs(hsv1[..., 0] - hsv0[..., 0])[coloured] * 360
    shift = np.minimum(shift, 360 - shift)
    ds = hsv1[..., 1] - hsv0[..., 1]
    lab0, lab1 = color.rgb2lab(rgb0), color.rgb2lab(rgb1)
    l0, l1 = lab0[..., 0], lab1[..., 0]
    chroma0 = np.hypot(lab0[..., 1], lab0[..., 2])
    chroma1 = np.hypot(lab1[..., 1], lab1[..., 2])
    angle0 = np.degrees(np.arctan2(lab0[..., 2], lab0[..., 1]))
    angle1 = np.degrees(np.arctan2(lab1[..., 2], lab1[..., 1]))
    turn = np.abs(angle1 - angle0)[(chroma0 > 10) & (chroma1 > 10)]
    turn = np.minimum(turn, 360 - turn)
    return {
        "hue mean": shift.mean() if shift.size else 0.0,
        "hue p99": np.percentile(shift, 99) if shift.size else 0.0,
        "dS mean": ds.mean(),
        "|dS| mean": np.abs(ds).mean(),
        "L* gain": l1.std() / l0.std(),
        "Lab hue": turn.mean() if turn.size else 0.0,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "bin", "histeq"))
    parser.add_argument("--keep", help="folder to keep the pictures in")
    args = parser.parse_args()
    if not os.access(args.tool, os.X_OK):
        sys.exit("no tool at %s: build it first (bash scripts/build.sh)" % args.tool)

    workdir = args.keep or tempfile.mkdtemp(prefix="histeq-colour-")
    os.makedirs(workdir, exist_ok=True)
    photo = cv2.imread(os.path.join(ROOT, "resources", "builtin-photo.jpg"), cv2.IMREAD_COLOR)
    pictures = {"photograph": photo, "colour chart": colour_chart(),
                "dark portrait": dark_portrait()}

    columns = ["hue mean", "hue p99", "dS mean", "|dS| mean", "L* gain", "Lab hue"]
    print("%-14s %-15s" % ("picture", "mode") + "".join("%11s" % c for c in columns))
    for name, bgr in pictures.items():
        path = os.path.join(workdir, name.replace(" ", "-") + ".png")
        cv2.imwrite(path, bgr)
        results = [(m, run_tool(args.tool, path, m, workdir)) for m in MODES]
        results.append(("opencv-lab", opencv_lab(bgr)))
        results.append(("value-best", value_best(bgr, dict(results)["value"])))
        if args.keep:
            cv2.imwrite(os.path.join(workdir, name.replace(" ", "-") + "-opencv-lab.png"),
                        dict(results)["opencv-lab"])
        rgb = [(mode, unit_rgb(after)) for mode, after in results]
        rgb.append(("lightness-exact", lightness_exact(bgr, dict(results)["lightness"])))
        for mode, after in rgb:
            m = measures(unit_rgb(bgr), after)
            print("%-14s %-15s" % (name, mode) + "".join("%11.3f" % m[c] for c in columns))
    if not args.keep:
        for f in os.listdir(workdir):
            os.remove(os.path.join(workdir, f))
        os.rmdir(workdir)


if __name__ == "__main__":
    main()
