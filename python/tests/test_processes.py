"""The package in processes made by fork() after the engine's workers have started."""

import multiprocessing
import os
import time

import numpy as np
import pytest

import histeq
from support import picture


def equalize_in_child(seed):
    image = picture(np.random.default_rng(seed), (512, 512, 3))
    return histeq.equalize(image, threads=2).tobytes()


@pytest.mark.timeout(120)
def test_forked_children_equalize():
    image = picture(np.random.default_rng(1), (512, 512, 3))
    histeq.equalize(image, threads=2)  # the engine's workers now exist
    expected = [equalize_in_child(seed) for seed in (2, 3)]

    # os.fork(): the child exits 0 only with the right result, and is killed if it hangs
    pid = os.fork()
    if pid == 0:
        os._exit(0 if equalize_in_child(2) == expected[0] else 1)
    deadline = time.monotonic() + 30
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("the forked child hung")
    assert os.waitstatus_to_exitcode(done[1]) == 0

    # multiprocessing's fork start method, as ProcessPoolExecutor uses on Linux
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.map_async(equalize_in_child, (2, 3))
        assert results.get(timeout=30) == expected
