"""histeq.equalize_volume, tables_volume and histeq.dask.equalize_volume: the plain 3-D
reference's bytes in memory and on any chunking, and bad input refused naming the argument."""

import pickle

import dask.array as da
import numpy as np
import pytest

import histeq
import histeq.dask
from support import reference_volume, reference_volume_range, samples, volume

CASES = [
    ((13, 29, 37), np.uint8, {"tiles": (4, 3, 2)}),
    ((9, 20, 31), np.uint16, {"tiles": (5, 2, 3), "limit": 0.2, "distribution": "rayleigh"}),
    ((30, 8, 6), np.uint8, {"tiles": (1, 1, 7), "distribution": "exponential", "alpha": 0.7}),
    ((5, 5, 5), np.uint16, {"tiles": 5, "limit": 1.0}),
    ((1, 17, 23), np.uint8, {"tiles": (3, 2, 1)}),  # one slice
]


@pytest.mark.parametrize("shape,dtype,options", CASES)
def test_matches_the_reference(shape, dtype, options):
    vol = volume(np.random.default_rng(sum(shape)), shape, dtype)
    before = vol.copy()
    result = histeq.equalize_volume(vol, **options)
    assert result.shape == vol.shape and result.dtype == vol.dtype
    np.testing.assert_array_equal(result, reference_volume(vol, **options))
    np.testing.assert_array_equal(vol, before)  # the input is left alone


def test_strided_volumes_and_out():
    vol = volume(np.random.default_rng(3), (40, 12, 10))
    options = {"tiles": (2, 3, 4), "threads": 2}
    expected = histeq.equalize_volume(vol, **options)
    # a transposed view is copied once; a view with rows apart is used as it lies
    swapped = np.ascontiguousarray(vol.transpose(2, 1, 0)).transpose(2, 1, 0)
    np.testing.assert_array_equal(histeq.equalize_volume(swapped, **options), expected)
    wide = np.zeros((40, 12, 16), np.uint8)
    wide[:, :, :10] = vol
    np.testing.assert_array_equal(histeq.equalize_volume(wide[:, :, :10], **options), expected)
    # out, another array or the volume itself, strided or not
    for out in (np.empty_like(vol), np.zeros((40, 12, 16), np.uint8)[:, :, 3:13]):
        assert histeq.equalize_volume(vol, out=out, **options) is out
        np.testing.assert_array_equal(out, expected)
    same = vol.copy()
    histeq.equalize_volume(same, out=same, **options)
    np.testing.assert_array_equal(same, expected)


def test_tables_volume():
    vol = volume(np.random.default_rng(4), (11, 14, 19), np.uint16)
    t = histeq.tables_volume(vol, tiles=(3, 2, 4), limit=0.05)
    for table, dtype in zip(t, (np.int64, np.int64, np.int32)):
        assert table.shape == (4, 2, 3, 256) and table.dtype == dtype
    # every tile of 8 x 8 x 4 voxels (sizes covering the volume, made even)
    assert (t.counts.sum(axis=-1) == 8 * 8 * 4).all()
    assert (t.clipped.sum(axis=-1) <= 8 * 8 * 4).all()
    assert t.mappings.min() >= 0 and t.mappings.max() <= 65535
    assert (np.diff(t.mappings, axis=-1) >= 0).all()


@pytest.mark.parametrize(
    "arg,options,error,named",
    [
        (np.zeros((4, 5), np.uint8), {}, ValueError, "volume: shape (4, 5) is not (Z, Y, X)"),
        (np.zeros((2, 4, 5, 3), np.uint8), {}, ValueError, "volume: shape (2, 4, 5, 3)"),
        (np.zeros((4, 5, 6), np.int32), {}, TypeError, "volume: dtype int32"),
        (np.zeros((4, 5, 6), np.float32), {"tiles": 1, "bits": 8}, ValueError, "bits:"),
        (np.zeros((4, 5, 6), np.uint16), {"tiles": 1, "bits": 17}, ValueError, "bits: 17"),
        (np.zeros((4, 5, 6), np.uint16), {"tiles": 1, "bits": 8, "in_range": (0, 9)}, ValueError,
         "in_range:"),
        (np.zeros((4, 5, 6), np.int16), {"tiles": 1, "in_range": (5, 5)}, ValueError,
         "in_range"),
        (np.zeros((4, 5, 6), np.float64), {"tiles": 1, "in_range": (0, np.inf)}, ValueError,
         "in_range"),
        (np.zeros((4, 5, 6), np.uint8), {"tiles": 1, "in_range": "own"}, ValueError,
         "in_range:"),
        (np.zeros((0, 5, 6), np.uint8), {}, ValueError, "volume: a 0 x 5 x 6 volume"),
        ([[[1]]], {}, TypeError, "volume: expected a NumPy array"),
        (np.zeros((4, 5, 6), np.uint8), {"tiles": (2, 2, 5)}, ValueError, "tiles: (2, 2, 5)"),
        (np.zeros((4, 5, 6), np.uint8), {"tiles": (7, 1, 1)}, ValueError, "6 columns"),
        (np.zeros((4, 5, 6), np.uint8), {"tiles": (1, 0, 1)}, ValueError, "tiles: 0 is outside"),
        (np.zeros((4, 5, 6), np.uint8), {"tiles": 51}, ValueError, "tiles: 51 is outside"),
        (np.zeros((4, 5, 6), np.uint8), {"tiles": (2, 2)}, TypeError, "tiles: expected (x, y, z)"),
        (np.zeros((4, 5, 6), np.uint8), {"tiles": 1, "limit": 2}, ValueError, "limit:"),
        (np.zeros((4, 5, 6), np.uint8), {"tiles": 1, "distribution": "x"}, ValueError,
         "distribution:"),
    ],
)
def test_bad_input_is_named(arg, options, error, named):
    out = np.full((4, 5, 6), 7, np.uint8)
    with pytest.raises(error) as e:
        if isinstance(arg, np.ndarray) and arg.shape == out.shape:
            histeq.equalize_volume(arg, out=out, **options)
        else:
            histeq.equalize_volume(arg, **options)
    assert named in str(e.value)
    assert (out == 7).all()  # nothing written
    with pytest.raises(error):
        histeq.tables_volume(arg, **options)


def random_chunks(rng, n):
    """Uneven chunk sizes adding up to n."""
    count = min(n - 1, int(rng.integers(1, 5)))
    cuts = np.sort(rng.choice(np.arange(1, n), size=count, replace=False))
    return tuple(int(c) for c in np.diff(np.concatenate([[0], cuts, [n]])))


@pytest.mark.parametrize("shape,dtype,options", CASES)
def test_dask_matches_memory_on_any_chunking(shape, dtype, options):
    rng = np.random.default_rng(len(shape) + sum(shape))
    vol = volume(rng, shape, dtype)
    expected = histeq.equalize_volume(vol, **options)
    chunkings = [tuple(random_chunks(rng, n) if n > 1 else (1,) for n in shape) for _ in range(2)]
    chunkings.append((1, 4, 3))  # chunks smaller than any tile
    chunkings.append(tuple((0, n, 0) for n in shape))  # chunks of no voxels
    for chunks in chunkings:
        result = histeq.dask.equalize_volume(da.from_array(vol, chunks=chunks), **options)
        assert result.shape == vol.shape and result.dtype == vol.dtype
        np.testing.assert_array_equal(result.compute(), expected, err_msg=f"{chunks} {options}")


def test_dask_refusals_and_pickled_tables():
    with pytest.raises(ValueError, match="array: shape"):
        histeq.dask.equalize_volume(da.zeros((4, 5), dtype=np.uint8, chunks=2))
    with pytest.raises(ValueError, match="tiles:"):
        histeq.dask.equalize_volume(da.zeros((4, 5, 6), dtype=np.uint8, chunks=2), tiles=(1, 1, 5))
    with pytest.raises(TypeError, match="array: expected a dask.array.Array"):
        histeq.dask.equalize_volume(np.zeros((4, 5, 6), np.uint8))
    # tables survive pickling (to workers) and refuse counts of another volume
    from histeq import _core

    vol = volume(np.random.default_rng(5), (6, 7, 8))
    params = histeq._volume_params((2, 2, 2), 0.01, "uniform", 0.4)
    counts = _core.count_volume(vol, 0, 0, 0, 8, 7, 6, params)
    tables = pickle.loads(pickle.dumps(_core.make_volume_tables(counts, 8, 7, 6, 8, params)))
    box = vol.copy()
    _core.interpolate_volume(tables, box, 0, 0, 0)
    np.testing.assert_array_equal(box, histeq.equalize_volume(vol, tiles=2))
    half = _core.count_volume(vol[:3], 0, 0, 0, 8, 7, 6, params)
    with pytest.raises(ValueError, match="tile"):
        _core.make_volume_tables(half, 8, 7, 6, 8, params)
    with pytest.raises(ValueError, match="counts"):
        _core.make_volume_tables(counts[:-1], 8, 7, 6, 8, params)


# dtype, bits or in_range as equalize_volume takes them, the range they mean (None: the
# volume's own extremes), and options
RANGE_CASES = [
    (np.uint16, {"bits": 12}, (0, 4095), {"tiles": (3, 2, 2)}),
    (np.uint8, {"in_range": (20, 200)}, (20, 200), {"tiles": (2, 3, 2), "limit": 0.1}),
    (np.int16, {}, (-32768, 32767), {"tiles": (4, 3, 2)}),
    (np.int16, {"in_range": (-1024, 3071)}, (-1024, 3071), {"tiles": 3}),
    (np.int16, {"in_range": "image"}, None, {"tiles": (2, 2, 3)}),
    (np.float32, {}, (0, 1), {"tiles": (3, 2, 2), "distribution": "rayleigh"}),
    (np.float32, {"in_range": "image"}, None, {"tiles": 2}),
    (np.float64, {"in_range": (-5.5, 20.25)}, (-5.5, 20.25), {"tiles": (2, 4, 3)}),
]


@pytest.mark.parametrize("dtype,choice,bounds,options", RANGE_CASES)
def test_every_type_and_range_equals_the_reference(dtype, choice, bounds, options):
    rng = np.random.default_rng(len(options) + len(choice))
    lo, hi = bounds or ((-700, 2500) if dtype == np.int16 else (0.1, 0.6))
    vol = samples(rng, (11, 19, 23), dtype, lo, hi)
    if bounds is None:
        finite = vol[np.isfinite(vol)]
        bounds = (float(finite.min()), float(finite.max()))
    before = vol.copy()
    result = histeq.equalize_volume(vol, **choice, **options)
    assert result.dtype == vol.dtype and result.shape == vol.shape
    np.testing.assert_array_equal(result, reference_volume_range(vol, *bounds, **options))
    np.testing.assert_array_equal(vol, before)
    maps = histeq.tables_volume(vol, **choice, **options).mappings
    assert maps.max() <= (65535 if np.issubdtype(dtype, np.floating) else bounds[1] - bounds[0])
    # Dask on chunks that cut tiles, the range of "image" found over the chunks first
    rng = np.random.default_rng(7)
    chunks = tuple(random_chunks(rng, n) for n in vol.shape)
    lazy = histeq.dask.equalize_volume(da.from_array(vol, chunks=chunks), **choice, **options)
    np.testing.assert_array_equal(lazy.compute(scheduler="synchronous"), result,
                                  err_msg=f"{chunks}")
