"""histeq.dask on workers started apart from the client, as dask-worker starts them: a worker
that cannot import histeq, or has another version of it, is named before any work is sent."""

import os
import re
import shutil
import signal
import subprocess
import sys

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import histeq
import histeq.dask
from support import picture

# The folder that holds the histeq this process imports.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(histeq.__file__))


@pytest.fixture
def client():
    with LocalCluster(n_workers=0, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as c:
        yield c


@pytest.fixture
def start_worker(client, tmp_path):
    """Starts Debian's dask-worker (with its nanny) on the client's scheduler, with PYTHONPATH
    set to pythonpath or unset, and gives its address once the scheduler knows it."""
    processes = []

    def start(pythonpath=None):
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        if pythonpath:
            env["PYTHONPATH"] = pythonpath
        known = set(client.scheduler_info()["workers"])
        processes.append(subprocess.Popen(
            ["/usr/bin/python3", "-m", "distributed.cli.dask_worker", client.scheduler.address,
             "--nthreads", "1", "--no-dashboard", "--local-directory", str(tmp_path)],
            env=env, cwd=tmp_path))
        client.wait_for_workers(len(known) + 1, timeout=60)
        (address,) = set(client.scheduler_info()["workers"]) - known
        return address

    yield start
    for process in processes:
        process.send_signal(signal.SIGTERM)
    for process in processes:
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def calls(tmp_path):
    """Every entry that sends work, each with its own input and results folder."""
    image = picture(np.random.default_rng(3), (40, 50, 3))
    histeq.write(tmp_path / "in.png", image)
    return [
        ("equalize", lambda: histeq.dask.equalize(da.from_array(image, chunks=(20, 25, 3)))
         .compute(), histeq.equalize(image)),
        ("equalize_files", lambda: histeq.dask.equalize_files([str(tmp_path / "in.png")],
                                                              tmp_path / "out"), None),
    ]


def check_message(message, client, address, what):
    assert address in message
    assert re.search(what, message), message
    # the remedy: this process's interpreter started as a worker of this scheduler
    assert f"{sys.executable} -m distributed.cli.dask_worker {client.scheduler.address}" in message


@pytest.mark.timeout(90)
def test_worker_that_cannot_import_histeq_is_named(client, start_worker, tmp_path):
    address = start_worker()
    for name, call, _ in calls(tmp_path):
        # every call checks again: a failed check is not remembered
        with pytest.raises(histeq.dask.IncompatibleWorkerError) as raised:
            call()
        assert isinstance(raised.value, RuntimeError)
        check_message(str(raised.value), client, address,
                      r"\(/usr/bin/python3\).*No module named 'histeq'")
        assert not (tmp_path / "out").exists(), name  # refused before anything was written
    # the synchronous and threaded schedulers run here, whatever the cluster's workers are
    for scheduler in ("synchronous", "threads"):
        with dask.config.set(scheduler=scheduler):
            for name, call, expected in calls(tmp_path):
                result = call()
                if expected is not None:
                    np.testing.assert_array_equal(result, expected, err_msg=name)
                else:
                    assert [r.error for r in result] == [None], name


@pytest.mark.timeout(90)
def test_worker_with_another_version_is_named(client, start_worker, tmp_path):
    # this histeq, copied with another version number
    other = tmp_path / "other"
    shutil.copytree(os.path.join(PACKAGE_ROOT, "histeq"), other / "histeq")
    init = other / "histeq" / "__init__.py"
    source, count = re.subn(r"(?m)^__version__: str = .*$", '__version__: str = "0.0.1"',
                            init.read_text())
    assert count == 1
    init.write_text(source)
    address = start_worker(str(other))
    for _, call, _ in calls(tmp_path):
        with pytest.raises(histeq.dask.IncompatibleWorkerError) as raised:
            call()
        check_message(str(raised.value), client, address,
                      rf"histeq 0\.0\.1.*{re.escape(histeq.__version__)}")


@pytest.mark.timeout(120)
def test_workers_that_import_histeq_work_and_a_later_one_is_checked(client, start_worker,
                                                                     tmp_path):
    good = start_worker(PACKAGE_ROOT)
    for name, call, expected in calls(tmp_path):
        for _ in range(2):  # once checked, the worker keeps taking work
            result = call()
            if expected is not None:
                np.testing.assert_array_equal(result, expected, err_msg=name)
            else:
                assert [r.error for r in result] == [None], name
                want = histeq.equalize(histeq.read(tmp_path / "in.png"))
                np.testing.assert_array_equal(histeq.read(result[0].result), want)
    # a worker that joins after the first check is checked on the next call
    bad = start_worker()
    for _, call, _ in calls(tmp_path):
        with pytest.raises(histeq.dask.IncompatibleWorkerError) as raised:
            call()
        check_message(str(raised.value), client, bad, "No module named 'histeq'")
        assert good not in str(raised.value)
