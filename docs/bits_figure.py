"""Makes docs/twelve-bits.png: a 12-bit picture in a 16-bit file, as it shows and equalized over
its 12 bits, beside the 8-bit picture equalized.

The picture is a real photograph, scikit-image's camera.png (the cameraman that Debian's
python3-skimage ships), its samples v taken to 12 bits as round(v x 4095 / 255), as a 12-bit
camera or microscope stores them in 16-bit files. Run after the build:

    PYTHONPATH=build/python /usr/bin/python3 docs/bits_figure.py
"""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from PIL import Image
from skimage import data

import histeq


def main():
    eight = data.camera()
    twelve = ((eight.astype(np.uint32) * 4095 + 127) // 255).astype(np.uint16)
    panels = [
        ("12 bits in a 16-bit file, as it shows", twelve, 65535),
        ("equalized with bits=12 (--bits 12)", histeq.equalize(twelve, bits=12), 4095),
        ("the 8-bit picture equalized", histeq.equalize(eight), 255),
    ]
    fig, axes = plt.subplots(1, 3, figsize=(12, 4.3))
    for ax, (title, picture, top) in zip(axes, panels):
        ax.imshow(picture, cmap="gray", vmin=0, vmax=top, interpolation="antialiased")
        share = picture.mean() / top
        ax.set_title(f"{title}\nmean {share:.0%} of full scale", fontsize=11)
        ax.set_xticks([])
        ax.set_yticks([])
    fig.tight_layout()
    path = os.path.join(os.path.dirname(__file__), "twelve-bits.png")
    fig.savefig(path, dpi=72, bbox_inches="tight", pad_inches=0.1)
    # grey alone, to keep the file small
    Image.open(path).convert("L").save(path, optimize=True)


if __name__ == "__main__":
    main()
