"""Times 3-D equalization against the 2-D pass, scikit-image and the Dask path.

Run on a quiet machine after the build (figures from a busy one mean nothing):

    PYTHONPATH=build/python /usr/bin/python3 bench/volume_bench.py [--side S] [--peer-side P]
        [--dask-side D] [--repeat N] [--peer-repeat N] [--dask-repeat N]

Each figure is the median of its runs with the fastest and slowest beside it and their spread
(slowest - fastest, in % of the median); the two sides of a comparison run alternately (A B A B),
so that a change in the machine's load falls on both, and each ratio is that of the medians with
the lowest and highest ratio of the pairs run back to back beside it.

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


def alternated(runs, repeat):
    """The seconds of every run of each callable in runs (a dict), run in turn A B A B."""
    times = {name: [] for name in runs}
    for _ in range(repeat):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    return times


def figure(times, scale=1.0, unit="s", digits=2):
    """The median of times x scale with the fastest and slowest and their spread."""
    t = sorted(x * scale for x in times)
    median = statistics.median(t)
    spread = 100 * (t[-1] - t[0]) / median if median else 0.0
    return (f"{median:.{digits}f} {unit} ({t[0]:.{digits}f}-{t[-1]:.{digits}f}, "
            f"spread {spread:.1f} %, {len(t)} runs)")


def ratio(a, b):
    """The ratio of the medians of a and b, with the lowest and highest of the pairs' ratios."""
    pairs = [x / y for x, y in zip(a, b)]
    return (f"{statistics.median(a) / statistics.median(b):.2f} "
            f"({min(pairs):.2f}-{max(pairs):.2f})")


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
        t = alternated({
            "volume": lambda: histeq.equalize_volume(vol, tiles=8, threads=threads),
            "picture": lambda: histeq.equalize(picture, tiles=8, threads=threads),
        }, repeat)
        print(f"   {threads} thread(s): per voxel {figure(t['volume'], 1e9 / vol.size, 'ns')}\n"
              f"                per pixel {figure(t['picture'], 1e9 / picture.size, 'ns')}\n"
              f"                ratio {ratio(t['volume'], t['picture'])} (target at most 1.5)")


def against_skimage(side, repeat):
    try:
        from skimage import exposure
    except ImportError:
        print("2. scikit-image is not installed: left out")
        return
    vol = ct_like((side,) * 3, seed=2)
    t = alternated({
        "peer": lambda: exposure.equalize_adapthist(vol, kernel_size=side // 8, clip_limit=0.01),
        "ours": lambda: histeq.equalize_volume(vol, tiles=8, threads=1),
    }, repeat)
    print(f"2. {side}^3 volume, one thread: scikit-image equalize_adapthist {figure(t['peer'])}\n"
          f"   histeq {figure(t['ours'], 1e3, 'ms', 1)}\n"
          f"   ratio {ratio(t['peer'], t['ours'])} x (target at least 50)")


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


def dask_path(side, repeat):
    import dask.array as da
    import histeq.dask
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True) as cluster, \
            Client(cluster):
        lazy = da.map_blocks(
            lambda b, block_info=None: ct_like(b.shape, seed=block_info[0]["chunk-location"][0]),
            da.empty((side,) * 3, np.uint8, chunks=128), dtype=np.uint8)
        whole = lazy.compute()
        kept = {}

        def distributed():
            kept["dask"] = histeq.dask.equalize_volume(lazy, tiles=8).persist()
            kept["dask"].sum().compute()

        def memory():
            kept["memory"] = histeq.equalize_volume(whole, tiles=8)

        t = alternated({"dask": distributed, "memory": memory}, repeat)
        equal = bool((kept["dask"].compute() == kept["memory"]).all())
    print(f"4. {side}^3 volume in 128^3 chunks on two workers: {figure(t['dask'], digits=1)}\n"
          f"   in memory {figure(t['memory'], digits=1)}\n"
          f"   ratio {ratio(t['dask'], t['memory'])}; equal: {equal}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=512)
    parser.add_argument("--peer-side", type=int, default=128)
    parser.add_argument("--dask-side", type=int, default=1290)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--peer-repeat", type=int, default=3)
    parser.add_argument("--dask-repeat", type=int, default=3)
    args = parser.parse_args()
    against_2d(args.side, args.repeat)
    against_skimage(args.peer_side, args.peer_repeat)
    peak_memory(args.side)
    dask_path(args.dask_side, args.dask_repeat)


if __name__ == "__main__":
    main()
