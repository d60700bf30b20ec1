"""Times 3-D equalization against the 2-D pass, scikit-image and the Dask path.

Run on a quiet machine after the build (figures from a busy one mean nothing):

    PYTHONPATH=build/python /usr/bin/python3 bench/volume_bench.py [--side S] [--peer-side P]
        [--dask-side D] [--repeat N]

1. histeq.equalize_volume on an S^3 uint8 volume (default 512), 8 x 8 x 8 tiles, against
   histeq.equalize on a grey picture of as many samples with 8 x 8 tiles: time per voxel and per
   pixel and their ratio, on one thread and two.
2. scikit-image's equalize_adapthist on a P^3 volume (default 128: it takes minutes on 512^3)
   with kernel_size P / 8 (the same 8 x 8 x 8 tiles) against histeq.equalize_volume on the same
   volume; the ratio is per voxel.
3. Peak memory of one equalize_volume of the S^3 volume, in a process of its own, beyond the
   volume itself.
4. A D^3 uint8 volume (default 1290, 2 GB) in chunks of 128^3 equalized by histeq.dask on a
   LocalCluster of two worker processes, generated chunk by chunk on the workers and compared
   with equalize_volume on the whole array; time of each.
"""

import argparse
import statistics
import subprocess
import sys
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


def ct_like(shape, seed=1):
    """Smooth structures with noise, as CT and microscopy volumes have."""
    rng = np.random.default_rng(seed)
    z, y, x = np.ogrid[0 : shape[0], 0 : shape[1], 0 : shape[2]]
    base = np.sin(x / 37.0) * np.cos(y / 23.0) + np.sin(z / 29.0)
    noise = rng.integers(0, 24, shape, dtype=np.uint8)
    return (np.clip(base * 40 + 100, 0, 230).astype(np.uint8) + noise).astype(np.uint8)


def against_2d(side, repeat):
    vol = ct_like((side,) * 3)
    # a grey picture of as many samples, as square as they allow
    picture = vol.reshape(side * side // 2**(side.bit_length() // 2), -1)
    print(f"1. {side}^3 volume, 8 x 8 x 8 tiles, against a {picture.shape[1]} x "
          f"{picture.shape[0]} grey picture, 8 x 8 tiles")
    for threads in (1, 2):
        v = median_time(lambda: histeq.equalize_volume(vol, tiles=8, threads=threads), repeat)
        p = median_time(lambda: histeq.equalize(picture, tiles=8, threads=threads), repeat)
        print(f"   {threads} thread(s): {v * 1e9 / vol.size:.2f} ns per voxel, "
              f"{p * 1e9 / picture.size:.2f} ns per pixel, ratio {v / p:.2f}")


def against_skimage(side, repeat):
    try:
        from skimage import exposure
    except ImportError:
        print("2. scikit-image is not installed: left out")
        return
    vol = ct_like((side,) * 3, seed=2)
    peer = median_time(
        lambda: exposure.equalize_adapthist(vol, kernel_size=side // 8, clip_limit=0.01), 1)
    ours = median_time(lambda: histeq.equalize_volume(vol, tiles=8, threads=1), repeat)
    print(f"2. {side}^3 volume, one thread: scikit-image equalize_adapthist {peer:.2f} s, "
          f"histeq {ours * 1e3:.1f} ms, {peer / ours:.0f} x")


def peak_memory(side):
    code = f"""
import resource, numpy as np, histeq
vol = np.zeros(({side},) * 3, np.uint8)
vol[:] = np.arange({side}, dtype=np.uint8)[:, None, None]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
histeq.equalize_volume(vol, tiles=8, out=vol)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before, after)
"""
    before, after = map(int, subprocess.check_output([sys.executable, "-c", code]).split())
    print(f"3. peak memory of equalize_volume in place on {side}^3 voxels "
          f"({side**3 >> 20} MB): {(after - before) / 1024:.1f} MB beyond the volume")


def dask_path(side):
    import dask.array as da
    import histeq.dask
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True) as cluster, \
            Client(cluster):
        lazy = da.map_blocks(
            lambda b, block_info=None: ct_like(b.shape, seed=block_info[0]["chunk-location"][0]),
            da.empty((side,) * 3, np.uint8, chunks=128), dtype=np.uint8)
        start = time.perf_counter()
        result = histeq.dask.equalize_volume(lazy, tiles=8).persist()
        result.sum().compute()
        distributed_time = time.perf_counter() - start
        whole = lazy.compute()
        start = time.perf_counter()
        expected = histeq.equalize_volume(whole, tiles=8)
        memory_time = time.perf_counter() - start
        equal = bool((result.compute() == expected).all())
    print(f"4. {side}^3 volume in 128^3 chunks on two workers: {distributed_time:.1f} s, "
          f"in memory {memory_time:.1f} s; equal: {equal}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=512)
    parser.add_argument("--peer-side", type=int, default=128)
    parser.add_argument("--dask-side", type=int, default=1290)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    against_2d(args.side, args.repeat)
    against_skimage(args.peer_side, args.repeat)
    peak_memory(args.side)
    dask_path(args.dask_side)


if __name__ == "__main__":
    main()
