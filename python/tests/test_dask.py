"""histeq.dask.equalize: byte for byte the in-memory result on any chunking and scheduler."""

import pickle

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import histeq
import histeq.dask
from support import picture


def random_chunks(rng, n):
    """Uneven chunk sizes adding up to n."""
    count = min(n - 1, int(rng.integers(1, 6)))
    cuts = np.sort(rng.choice(np.arange(1, n), size=count, replace=False))
    return tuple(int(c) for c in np.diff(np.concatenate([[0], cuts, [n]])))


def cases():
    """(shape, chunks, options): random chunkings, one-pixel chunks at the edges, chunks smaller
    than a tile, chunks across the channels, and sizes that leave border margins."""
    rng = np.random.default_rng(14)
    out = []
    for shape, options in [
        ((97, 131, 3), {"tiles": (5, 3)}),
        ((64, 64), {"tiles": 8, "limit": 0.05}),
        ((45, 70, 4), {"tiles": (3, 7), "channels": "separate", "distribution": "rayleigh"}),
        ((53, 41, 1), {"method": "he"}),
        ((38, 90, 3), {"tiles": (9, 2), "channels": "separate", "method": "ahe"}),
        ((41, 66, 3), {"tiles": (4, 3), "dtype": np.uint16}),
        ((29, 30), {"tiles": (2, 5), "dtype": np.uint16, "distribution": "exponential"}),
    ]:
        for _ in range(2):
            chunks = (random_chunks(rng, shape[0]), random_chunks(rng, shape[1]))
            out.append((shape, chunks, options))
        h, w = shape[:2]
        out.append((shape, ((1, h - 2, 1), (1, w - 2, 1)), options))
        out.append((shape, (3, 4), options))  # smaller than any tile of these grids
    out.append(((9, 7, 3), (1, 1, 1), {"tiles": (2, 3), "channels": "separate"}))
    out.append(((50, 60, 3), (20, 25, 2), {"tiles": 4}))  # the channels split across chunks
    # chunks of no rows or no columns, as slicing and concatenation leave them
    out.append(((30, 40, 3), ((0, 12, 0, 18), (0, 25, 15, 0)), {"tiles": (3, 2)}))
    return out


CASES = cases()


def check(shape, chunks, options):
    options = dict(options)
    image = picture(np.random.default_rng(sum(shape)), shape, options.pop("dtype", np.uint8))
    expected = histeq.equalize(image, **options)
    chunks = chunks + (-1,) * (len(shape) - len(chunks))
    result = histeq.dask.equalize(da.from_array(image, chunks=chunks), **options)
    assert result.shape == image.shape and result.dtype == image.dtype
    np.testing.assert_array_equal(result.compute(), expected, err_msg=f"{shape} {chunks} {options}")


@pytest.mark.parametrize("shape,chunks,options", CASES)
def test_synchronous_scheduler(shape, chunks, options):
    with dask.config.set(scheduler="synchronous"):
        check(shape, chunks, options)


@pytest.fixture(scope="module")
def cluster():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as c, Client(c) as client:
        yield client


def chunk_count(shape, chunks):
    full = chunks + (-1,) * (len(shape) - len(chunks))
    return int(np.prod([len(c) for c in da.core.normalize_chunks(full, shape)]))


# Every other case of up to 64 chunks: on worker processes each chunk costs a round trip.
@pytest.mark.parametrize("shape,chunks,options",
                         [c for c in CASES if chunk_count(*c[:2]) <= 64][::2])
def test_local_cluster_of_two_processes(cluster, shape, chunks, options):
    check(shape, chunks, options)


def test_bad_arguments_are_named():
    x = da.zeros((20, 20), dtype=np.uint8, chunks=10)
    for error, argument, call in [
        (TypeError, "array", lambda: histeq.dask.equalize(np.zeros((20, 20), np.uint8))),
        (TypeError, "array", lambda: histeq.dask.equalize(x.astype(np.float16))),
        (ValueError, "array", lambda: histeq.dask.equalize(da.zeros((20, 20, 2), dtype=np.uint8))),
        (ValueError, "array", lambda: histeq.dask.equalize(x[x[:, 0] > 0])),  # unknown sizes
        (ValueError, "tiles", lambda: histeq.dask.equalize(x, tiles=0)),
        (ValueError, "limit", lambda: histeq.dask.equalize(x, limit=float("nan"))),
        (TypeError, "out", lambda: histeq.dask.equalize(x, out=x)),
    ]:
        with pytest.raises(error, match=f"{argument}"):
            call()


def test_counts_travel_with_the_picture_and_parameters_they_were_made_for():
    # what a chunk's task sends on: counts that do not belong together are refused where they
    # meet, never turned into other tables
    from histeq import _core

    image = picture(np.random.default_rng(3), (40, 60, 3))
    top, bottom = image[:25], image[25:]

    def params(limit=0.01, order="rgb"):
        return histeq._params((4, 3), limit, "combined", "uniform", 0.4, None, order)

    def count(region, y, p=None, width=60):
        return _core.count(region, 0, y, width, 40, p or params(), 1)

    def tables(counts, p=None):
        return _core.make_tables(counts, 60, 40, 3, 8, p or params())

    def add(*parts):
        return _core.add_counts(list(parts))

    whole = add(count(top, 0), count(bottom, 25))
    expected = histeq.equalize(image, tiles=(4, 3))
    out = image.copy()
    _core.interpolate(tables(whole), out, 0, 0, 1)
    np.testing.assert_array_equal(out, expected)

    for what, call in [
        ("another clip limit", lambda: add(count(top, 0), count(bottom, 25, params(0.02)))),
        ("another order", lambda: add(count(top, 0), count(bottom, 25, params(order="bgr")))),
        ("another picture", lambda: add(count(top, 0), count(bottom[:, :50], 25, width=50))),
        ("tables of other parameters", lambda: tables(whole, params(0.02))),
        ("a piece lost", lambda: tables(count(top, 0))),
        ("a piece twice", lambda: tables(add(whole, count(bottom, 25)))),
        ("cut short", lambda: tables(whole[:-1])),
        ("not counts", lambda: add(whole, bytes(len(whole)))),
    ]:
        with pytest.raises(ValueError):
            call()
            pytest.fail(what)


def test_tables_shipped_to_the_workers_are_checked_when_unpickled():
    # mappings beyond the outputs or levels out of order would be read by the interpolation
    from histeq import _core

    image = picture(np.random.default_rng(5), (30, 20, 3))
    p = histeq._params((2, 2), 0.01, "combined", "uniform", 0.4, None, "rgb")
    made = _core.make_tables(_core.count(image, 0, 0, 20, 30, p, 1), 20, 30, 3, 8, p)
    assert isinstance(pickle.loads(pickle.dumps(made)), _core.Tables)
    state = made.__getstate__()
    for what, at, change in [
        ("a mapping beyond 255", 5, lambda a: a.__setitem__(7, 256)),
        ("a mapping below 0", 5, lambda a: a.__setitem__(7, -1)),
        ("levels out of order", 6, lambda a: a.__setitem__(slice(0, 2), (9, 3))),
        ("a level beyond 255", 6, lambda a: a.__setitem__(1, 256)),
    ]:
        damaged = list(state)
        damaged[at] = np.array(state[at])
        change(damaged[at])
        tables = _core.Tables.__new__(_core.Tables)
        with pytest.raises(ValueError):
            tables.__setstate__(tuple(damaged))
            pytest.fail(what)


def test_grids_that_cannot_cover_the_picture_name_the_argument_that_chose_them():
    # lazy arrays, refused before any work: a row of 2^31 - 1 pixels, which no grid of these
    # covers in a padded picture of 32-bit width, and 600,000 x 600,000 pixels, whose one tile
    # would have more samples than the engine counts exactly
    row = da.zeros((1, 2**31 - 1), dtype=np.uint8, chunks=(1, 2**28))
    huge = da.zeros((600_000, 600_000), dtype=np.uint8, chunks=50_000)
    for array, options, message in [
        (row, {"tiles": (3, 2)}, r"^tiles: \(3, 2\) gives a padded picture wider than 2\^31"),
        (row, {"method": "he"}, r"^method: 'he' uses one tile, which gives a padded picture"),
        (huge, {"tiles": 1}, r"^tiles: \(1, 1\) gives tiles of more than 274877906944 samples"),
        (huge, {"method": "clhe", "tiles": 4}, r"^method: 'clhe' uses one tile, which gives tiles"),
    ]:
        with pytest.raises(ValueError, match=message):
            histeq.dask.equalize(array, **options)
