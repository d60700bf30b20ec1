"""histeq.dask.equalize on a picture larger than a worker may hold, on a local cluster."""

import zlib

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import histeq
import histeq.dask

# A 20000 x 20000 grey picture, 400 MB, made chunk by chunk on the workers: each worker may
# add at most BUDGET to what it held before the work began, so equalizing it is only possible
# chunk by chunk.
SIDE, CHUNK, SEED = 20000, 2000, 20261213
BUDGET = 100_000_000


def generate(y0, x0, h, w):
    rng = np.random.default_rng([SEED, y0, x0])
    ys = np.arange(y0, y0 + h, dtype=np.uint16) // 97
    xs = np.arange(x0, x0 + w, dtype=np.uint16) // 89
    ramp = (ys[:, None] + xs[None, :]) % 150
    return (ramp + rng.integers(0, 100, (h, w), dtype=np.uint16)).astype(np.uint8)


def generate_block(block_info=None):
    (y0, y1), (x0, x1) = block_info[None]["array-location"]
    return generate(y0, x0, y1 - y0, x1 - x0)


def checksum_block(block):
    return np.array([[zlib.crc32(np.ascontiguousarray(block))]], np.int64)


def status(field):
    with open("/proc/self/status") as f:
        kb = next(line.split()[1] for line in f if line.startswith(field + ":"))
    return int(kb) * 1024


def start_measuring():
    """The worker's resident memory now, its peak reset to it where the kernel allows."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass  # the peak then includes the worker's start, which only makes the check stricter
    return status("VmRSS")


def peak_memory():
    """The worker's peak resident memory (ru_maxrss would include its parent's)."""
    return status("VmHWM")


@pytest.mark.timeout(600)
def test_picture_larger_than_a_worker_on_a_local_cluster():
    n = SIDE // CHUNK
    expected = np.empty((n, n), np.int64)
    whole = np.empty((SIDE, SIDE), np.uint8)

    def chunk(i, j):
        return whole[i * CHUNK:(i + 1) * CHUNK, j * CHUNK:(j + 1) * CHUNK]

    for i in range(n):
        for j in range(n):
            chunk(i, j)[...] = generate(i * CHUNK, j * CHUNK, CHUNK, CHUNK)
    histeq.equalize(whole, out=whole, tiles=(6, 5), limit=0.02)
    for i in range(n):
        for j in range(n):
            expected[i, j] = checksum_block(chunk(i, j))[0, 0]
    del whole

    # A worker never pauses (a paused worker waits for memory that never comes back) and is
    # terminated far above the budget; a lost worker fails the computation at once.
    memory = {f"distributed.worker.memory.{key}": value for key, value in
              {"pause": False, "spill": False, "target": False, "terminate": 0.95}.items()}
    with dask.config.set({**memory, "distributed.scheduler.allowed-failures": 0}), \
            LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                         memory_limit=4 * BUDGET, dashboard_address=None) as c, \
            Client(c) as client:
        workers = set(client.scheduler_info()["workers"])
        before = client.run(start_measuring)
        x = da.map_blocks(generate_block, chunks=((CHUNK,) * n, (CHUNK,) * n), dtype=np.uint8)
        result = histeq.dask.equalize(x, tiles=(6, 5), limit=0.02)
        sums = result.map_blocks(checksum_block, chunks=((1,) * n, (1,) * n), dtype=np.int64)
        np.testing.assert_array_equal(sums.compute(), expected)
        # the same two workers did it all (none was restarted), each within its budget
        peaks = client.run(peak_memory)
        assert set(peaks) == workers == set(before)
        growth = {w: peaks[w] - before[w] for w in workers}
        assert max(growth.values()) < BUDGET, growth
