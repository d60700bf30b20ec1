"""histeq.dask.equalize: byte for byte the in-memory result on any chunking and scheduler."""

import pickle

import dask
import dask.array as da
import numpy as np
import pytest
from dask.callbacks import Callback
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
    # grids of one tile and of 50 x 50, pictures smaller than their margins (each chunk mirrored
    # into tiles across the grid)
    out.append(((61, 43, 3), (7, 11), {"tiles": 1, "limit": 0.2}))
    out.append(((120, 97), ((13, 50, 57), (31, 1, 65)), {"tiles": 50}))
    out.append(((5, 7, 3), ((2, 3), (3, 1, 3)), {"tiles": 50, "channels": "separate"}))
    out.append(((3, 2, 4), (1, 1), {"tiles": (50, 50), "dtype": np.uint16}))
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


class StageOne(Callback):
    """The tasks of stage one as a local scheduler runs them: the inputs of every task that adds
    counts and the bytes it returns, and the place and bytes of every chunk's counts."""

    def __init__(self):
        super().__init__()
        self.adds, self.sums, self.chunks = [], [], []

    def _posttask(self, key, result, dsk, state, worker_id):
        task = dsk[key]
        if task[0] is histeq.dask._add_counts:
            self.adds.append(len(task[1]))
            self.sums.append(len(result))
        elif task[0] is dask.utils.apply and task[1] is histeq.dask._count_block:
            block, left, top = task[2]
            self.chunks.append((block, left, top, len(result)))


@pytest.mark.parametrize("shape,chunks,adds", [
    ((70, 70), 10, [3, 3, 3, 3, 9, 9, 9, 9, 9]),  # 7 x 7: blocks of 3 x 3, then their 3 x 3
    ((10, 200), 10, [2, 3, 9, 9]),  # one row of 20: 9 at a time, then the 3 sums
    ((200, 10, 3), 10, [2, 3, 9, 9]),
    ((20, 20), 10, [4]),
    ((30, 40), ((0, 12, 0, 18), (0, 25, 15, 0)), [2, 2, 2]),  # chunks without pixels left out
    ((9, 9), 9, []),
])
def test_counts_are_added_nine_at_most_at_a_time(shape, chunks, adds):
    # the inputs of the tasks that add counts, as the scheduler runs them
    image = picture(np.random.default_rng(1), shape)
    with dask.config.set(scheduler="synchronous"), StageOne() as tasks:
        result = histeq.dask.equalize(da.from_array(image, chunks=chunks), tiles=(3, 2))
    assert sorted(tasks.adds) == adds
    np.testing.assert_array_equal(result.compute(), histeq.equalize(image, tiles=(3, 2)))


def tiles_reached(size, tiles, start, stop):
    """The first and last tile along an axis of size pixels in tiles tiles that show pixels
    start..stop-1, in the picture or mirrored into its margins."""
    tile = -(-size // tiles)
    tile += tile % 2
    before = (tile * tiles - size) // 2
    shown = np.pad(np.arange(size), (before, tile * tiles - size - before), mode="symmetric")
    reached = np.flatnonzero((shown >= start) & (shown < stop)) // tile
    return reached.min(), reached.max()


@pytest.mark.parametrize("shape,chunks,options", [
    ((700, 700, 3), 100, {"tiles": 50, "channels": "separate"}),
    ((97, 131, 3), ((13, 50, 34), (40, 1, 90)), {"tiles": (5, 3)}),
    ((5, 7), ((2, 3), (3, 1, 3)), {"tiles": 50}),  # margins wider than the picture
    ((64, 64, 4), 32, {"tiles": 1, "dtype": np.uint16}),
])
def test_each_chunk_sends_the_counts_of_the_tiles_it_reaches(shape, chunks, options):
    # the bytes each chunk's task returns: the header and the tiles it or its mirror images fall
    # in, found apart from the engine; every sum but the last holds less than the whole grid
    options = dict(options)
    dtype = options.pop("dtype", np.uint8)
    image = picture(np.random.default_rng(2), shape, dtype)
    if isinstance(chunks, tuple):
        chunks += (-1,) * (len(shape) - 2)
    x = da.from_array(image, chunks=chunks)
    with dask.config.set(scheduler="synchronous"), StageOne() as tasks:
        result = histeq.dask.equalize(x, **options)
    height, width = shape[:2]
    grid = options["tiles"] if isinstance(options["tiles"], tuple) else (options["tiles"],) * 2
    histograms = shape[2] if options.get("channels") == "separate" else 1
    params = histeq._params(grid, 0.01, options.get("channels", "combined"), "uniform", 0.4, None,
                            "rgb")
    packed = image.reshape(height, width, -1)
    whole = len(histeq._core.count(packed, 0, 0, width, height, params))
    header = whole - 4 * histeq._core.table_size(width, height, packed.shape[2],
                                                 8 * image.itemsize, params)
    assert len(tasks.chunks) == len(x.chunks[0]) * len(x.chunks[1])
    for block, left, top, sent in tasks.chunks:
        h, w = x.chunks[0][block[1]], x.chunks[1][block[2]]
        x0, x1 = tiles_reached(width, grid[0], left, left + w)
        y0, y1 = tiles_reached(height, grid[1], top, top + h)
        assert sent == header + 4 * 256 * histograms * (x1 - x0 + 1) * (y1 - y0 + 1), \
            (left, top, w, h)
    if len(tasks.sums) > 1:
        assert sorted(tasks.sums)[-2] < whole == max(tasks.sums)
    np.testing.assert_array_equal(result.compute(), histeq.equalize(image, **options))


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
