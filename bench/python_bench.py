"""Times the Python package against its peers and the Dask path against the in-memory call.

Run on a quiet machine after the build (figures from a busy one mean nothing):

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [--repeat N] [--side S]

1. histeq.equalize on a 4000 x 3000 RGB array (one thread and all cores) against OpenCV's
   colour recipe (CLAHE on the L channel of Lab) and scikit-image's equalize_adapthist on the
   same array, 8 x 8 tiles each; peers that are not installed are left out.
2. Two Python threads equalizing two such arrays against one after the other (the GIL).
3. A S x S grey picture (default 20000) equalized by histeq.dask on a LocalCluster of two
   worker processes limited to 160 MB each, generated chunk by chunk on the workers, against
   histeq.equalize on the whole array in a process of its own: time and peak memory of each.
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import histeq


def median_time(run, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def photo_like(h, w, seed=1):
    rng = np.random.default_rng(seed)
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    base = np.stack([np.sin(xs / 300 + c) * np.cos(ys / 200 - c) for c in range(3)], axis=2)
    noise = rng.normal(0, 0.08, (h, w, 3)).astype(np.float32)
    return np.clip((base * 0.35 + 0.4 + noise) * 255, 0, 255).astype(np.uint8)


def peers(image, repeat):
    rows = [("histeq.equalize, 1 thread", lambda: histeq.equalize(image, threads=1)),
            ("histeq.equalize, all cores", lambda: histeq.equalize(image))]
    try:
        import cv2

        clahe = cv2.createCLAHE(clipLimit=2.0, tileGridSize=(8, 8))

        def opencv():
            lab = cv2.cvtColor(image, cv2.COLOR_RGB2LAB)
            lab[:, :, 0] = clahe.apply(lab[:, :, 0])
            return cv2.cvtColor(lab, cv2.COLOR_LAB2RGB)

        cv2.setNumThreads(1)
        rows.append(("OpenCV CLAHE on L of Lab, 1 thread", opencv))
    except ImportError:
        print("OpenCV (python3-opencv) not installed: left out")
    try:
        from skimage import exposure

        h, w = image.shape[:2]
        rows.append(("scikit-image equalize_adapthist", lambda: exposure.equalize_adapthist(
            image, kernel_size=(h // 8, w // 8), clip_limit=0.01)))
    except ImportError:
        print("scikit-image (python3-skimage) not installed: left out")
    print(f"\n{image.shape[1]} x {image.shape[0]} RGB, median of {repeat}:")
    for name, run in rows:
        run()  # warm up
        print(f"  {name:40s} {median_time(run, repeat) * 1000:9.1f} ms")


def threads(image, repeat):
    other = image[::-1].copy()

    def serial():
        histeq.equalize(image, threads=1)
        histeq.equalize(other, threads=1)

    def parallel():
        ts = [threading.Thread(target=histeq.equalize, args=(a,), kwargs={"threads": 1})
              for a in (image, other)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    s, p = median_time(serial, repeat), median_time(parallel, repeat)
    print(f"\nTwo arrays, one engine thread each: one after the other {s * 1000:.1f} ms, "
          f"two Python threads {p * 1000:.1f} ms (ratio {p / s:.2f})")


def peak_memory():
    with open("/proc/self/status") as status:
        return int(next(l.split()[1] for l in status if l.startswith("VmHWM:"))) * 1024


IN_MEMORY = """
import sys, time
import numpy as np
sys.path.insert(0, {here!r})
import histeq, python_bench
side, chunk = {side}, {chunk}
whole = np.empty((side, side), np.uint8)
for y in range(0, side, chunk):
    for x in range(0, side, chunk):
        h, w = min(chunk, side - y), min(chunk, side - x)
        whole[y:y + h, x:x + w] = python_bench.generate(y, x, h, w)
start = time.perf_counter()
histeq.equalize(whole, out=whole)
print(time.perf_counter() - start, python_bench.peak_memory())
"""


def generate(y0, x0, h, w):
    rng = np.random.default_rng([7, y0, x0])
    ys = np.arange(y0, y0 + h, dtype=np.uint16) // 97
    xs = np.arange(x0, x0 + w, dtype=np.uint16) // 89
    return (((ys[:, None] + xs[None, :]) % 150) + rng.integers(0, 100, (h, w), dtype=np.uint16)
            ).astype(np.uint8)


def generate_block(block_info=None):
    (y0, y1), (x0, x1) = block_info[None]["array-location"]
    return generate(y0, x0, y1 - y0, x1 - x0)


def dask_picture(side, chunk):
    import dask.array as da
    from distributed import Client, LocalCluster

    import histeq.dask

    here = os.path.dirname(os.path.abspath(__file__))
    script = IN_MEMORY.format(here=here, side=side, chunk=chunk)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                         text=True).stdout.split()
    print(f"\n{side} x {side} grey ({side * side / 1e6:.0f} MB):")
    print(f"  histeq.equalize in memory        {float(out[0]):8.2f} s, "
          f"peak {int(out[1]) / 1e6:7.0f} MB")
    with LocalCluster(n_workers=2, threads_per_worker=1, memory_limit="160MB",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        sizes = tuple(min(chunk, side - s) for s in range(0, side, chunk))
        x = da.map_blocks(generate_block, chunks=(sizes, sizes), dtype=np.uint8)
        start = time.perf_counter()
        result = histeq.dask.equalize(x)
        result.map_blocks(lambda b: np.zeros((1, 1)), chunks=(1, 1), dtype=float).compute()
        elapsed = time.perf_counter() - start
        peaks = client.run(peak_memory)
        print(f"  histeq.dask, 2 workers of 160 MB {elapsed:7.2f} s, peak per worker "
              f"{max(peaks.values()) / 1e6:5.0f} MB (chunks of {chunk} x {chunk}, "
              f"generated on the workers twice)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--side", type=int, default=20000)
    parser.add_argument("--chunk", type=int, default=2000)
    args = parser.parse_args()
    image = photo_like(3000, 4000)
    peers(image, args.repeat)
    threads(image, args.repeat)
    dask_picture(args.side, args.chunk)


if __name__ == "__main__":
    main()
