"""Times histeq.dask from a zarr store on disk to a zarr store against the same work in memory.

Run on a quiet machine after the build (figures from a busy one mean nothing):

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_zarr_bench.py [--side S] [--chunk C]
        [--tiles T] [--channels MODE] [--dir DIR]

1. Makes a S x S x 3 picture (default 20000, 1.2 GB) in a zarr store of C x C x 3 chunks under
   DIR (default: a temporary folder, removed at the end), chunk by chunk.
2. In a process of its own: reads the whole store into memory, equalizes it with
   histeq.equalize and writes it to another zarr store; the time of the three and the peak
   memory.
3. On a LocalCluster of two worker processes: histeq.dask.equalize of dask.array.from_zarr of
   the store, written with to_zarr to a third store; the time from the call to the last chunk
   written, each worker's peak memory, and that the result equals the in-memory one.
4. The bytes of counts each chunk sends to the tree that adds them: the tiles it reaches, against
   every tile of the grid, as each chunk sent before.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import dask.array as da
import numpy as np
import zarr
from distributed import Client, LocalCluster

import histeq
import histeq.dask
from histeq import _core

IN_MEMORY = """
import sys, time
import numpy as np
import zarr
sys.path.insert(0, {here!r})
import histeq, dask_zarr_bench
start = time.perf_counter()
image = zarr.open({source!r}, mode="r")[...]
histeq.equalize(image, out=image, tiles={tiles}, channels={channels!r})
out = zarr.open({target!r}, mode="w", shape=image.shape, chunks={chunks}, dtype=image.dtype)
out[...] = image
print(time.perf_counter() - start, dask_zarr_bench.peak_memory())
"""


def status(field):
    with open("/proc/self/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith(field + ":"))) * 1024


def peak_memory():
    """This process's peak resident memory (ru_maxrss would include a worker's parent's)."""
    return status("VmHWM")


def start_measuring():
    """Resets this process's peak to its resident memory now, where the kernel allows."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass  # the peak then includes the worker's start
    return status("VmRSS")


def generate(y0, x0, h, w):
    """A photo-like colour block of the picture at (x0, y0): gradients with noise."""
    rng = np.random.default_rng([11, y0, x0])
    ys = (np.arange(y0, y0 + h) // 61)[:, None, None]
    xs = (np.arange(x0, x0 + w) // 53)[None, :, None]
    base = (ys * np.array([1, 2, 3]) + xs * np.array([3, 1, 2])) % 160
    return (base + rng.integers(0, 96, (h, w, 3))).astype(np.uint8)


def make_store(path, side, chunk):
    store = zarr.open(path, mode="w", shape=(side, side, 3), chunks=(chunk, chunk, 3),
                      dtype=np.uint8)
    for y in range(0, side, chunk):
        for x in range(0, side, chunk):
            h, w = min(chunk, side - y), min(chunk, side - x)
            store[y:y + h, x:x + w] = generate(y, x, h, w)


def counts_sent(side, chunk, tiles, channels):
    """The bytes of counts every chunk sends (one line per distinct size) and the whole grid's."""
    params = histeq._params(tiles, histeq.LIMIT_RANGE.default, channels, "uniform",
                            histeq.ALPHA_RANGE.default, None, "rgb")
    sizes = {}
    for y in range(0, side, chunk):
        for x in range(0, side, chunk):
            h, w = min(chunk, side - y), min(chunk, side - x)
            # the tiles a chunk reaches depend on its place alone: zeros count as any pixels
            n = len(_core.count(np.zeros((h, w, 3), np.uint8), x, y, side, side, params, 0))
            sizes[n] = sizes.get(n, 0) + 1
    # a picture of one pixel, mirrored into every tile, sends the whole grid
    whole = len(_core.count(np.zeros((1, 1, 3), np.uint8), 0, 0, 1, 1, params, 0))
    return sizes, whole


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--side", type=int, default=20000)
    parser.add_argument("--chunk", type=int, default=2000)
    parser.add_argument("--tiles", type=int, default=8)
    parser.add_argument("--channels", default="combined", choices=histeq.CHANNEL_MODES)
    parser.add_argument("--dir", help="where the stores are made (default: a temporary folder)")
    args = parser.parse_args()

    side, chunk, tiles, channels = args.side, args.chunk, (args.tiles, args.tiles), args.channels
    work = tempfile.mkdtemp(prefix="histeq-zarr-", dir=args.dir)
    try:
        source, in_memory, by_dask = (os.path.join(work, n) for n in ("in", "memory", "dask"))
        start = time.perf_counter()
        make_store(source, side, chunk)
        print(f"{side} x {side} x 3 ({side * side * 3 / 1e6:.0f} MB) in chunks of {chunk} x "
              f"{chunk} x 3, {tiles[0]} x {tiles[1]} tiles {channels}; store made in "
              f"{time.perf_counter() - start:.1f} s")

        here = os.path.dirname(os.path.abspath(__file__))
        script = IN_MEMORY.format(here=here, source=source, target=in_memory, tiles=tiles,
                                  channels=channels, chunks=(chunk, chunk, 3))
        out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                             text=True).stdout.split()
        memory_time = float(out[0])
        print(f"  in memory: read, equalize, write   {memory_time:8.2f} s, "
              f"peak {int(out[1]) / 1e6:7.0f} MB")

        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            client.run(start_measuring)
            start = time.perf_counter()
            result = histeq.dask.equalize(da.from_zarr(source), tiles=tiles, channels=channels)
            result.to_zarr(by_dask)
            dask_time = time.perf_counter() - start
            peaks = client.run(peak_memory)
        print(f"  histeq.dask, 2 workers, zarr to zarr {dask_time:6.2f} s "
              f"({dask_time / memory_time:.2f} x in memory), peak per worker "
              + ", ".join(f"{p / 1e6:.0f} MB" for p in sorted(peaks.values())))
        same = all(np.array_equal(zarr.open(in_memory, mode="r")[y:y + chunk],
                                  zarr.open(by_dask, mode="r")[y:y + chunk])
                   for y in range(0, side, chunk))
        print(f"  results equal: {same}")

        for mode, grid in ((channels, tiles), ("separate", (50, 50))):
            sizes, whole = counts_sent(side, chunk, grid, mode)
            print(f"  counts a chunk sends, {grid[0]} x {grid[1]} tiles {mode}: before {whole} "
                  "bytes each; now " + ", ".join(f"{n} bytes ({k} chunks)"
                                                 for n, k in sorted(sizes.items())))
        if not same:
            sys.exit("the Dask result differs from the in-memory one")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
