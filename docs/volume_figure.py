"""Makes docs/volume-slices.png: a volume equalized slice by slice and in three dimensions.

The volume is made from a real picture, scikit-image's retina.jpg (a fundus photograph that
Debian's python3-skimage ships), its green channel: 80 slices of it, each a window moved a little and dimmed
with depth as a light-sheet or confocal stack fades, with noise. Run after the build:

    PYTHONPATH=build/python /usr/bin/python3 docs/volume_figure.py
"""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from skimage import data

import histeq


def stack(slices=80):
    picture = data.retina()[::3, ::3, 1].astype(np.float64)
    rng = np.random.default_rng(1)
    out = []
    for z in range(slices):
        moved = picture[30 + z : 390 + z, 60 + z // 2 : 420 + z // 2]
        fade = np.exp(-z / 30.0)
        out.append(moved * fade + rng.normal(0, 2, moved.shape) + 6)
    return np.clip(np.stack(out), 0, 255).astype(np.uint8)


def main():
    vol = stack()
    per_slice = np.stack([histeq.equalize(s, tiles=(8, 8)) for s in vol])
    whole = histeq.equalize_volume(vol, tiles=(8, 8, 8))
    z, row = 60, vol.shape[1] // 2
    fig, axes = plt.subplots(2, 3, figsize=(12, 7.2), gridspec_kw={"height_ratios": [3, 1]})
    for col, (title, v) in enumerate(
        [("as made", vol), ("slice by slice (8 x 8)", per_slice), ("in 3-D (8 x 8 x 8)", whole)]
    ):
        axes[0, col].imshow(v[z], cmap="gray", vmin=0, vmax=255)
        axes[0, col].set_title(f"{title}: slice {z}")
        axes[1, col].imshow(v[:, row, :], cmap="gray", vmin=0, vmax=255, aspect=2)
        axes[1, col].set_title(f"row {row} through the slices (Z down)")
    for ax in axes.flat:
        ax.set_xticks([])
        ax.set_yticks([])
    fig.tight_layout()
    fig.savefig(os.path.join(os.path.dirname(__file__), "volume-slices.png"), dpi=80)


if __name__ == "__main__":
    main()
