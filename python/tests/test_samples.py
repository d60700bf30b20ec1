"""Sample types and input ranges: uint8 to float64 pictures, bits=, in_range= against the plain
reference, in memory and through Dask, and the errors that name the argument."""

import dask
import dask.array as da
import numpy as np
import pytest

import histeq
import histeq.dask
from support import picture, reference, reference_range, samples

# dtype, in_range or bits as equalize takes them, the range they mean, channels and options
CASES = [
    (np.uint16, {"bits": 12}, (0, 4095), 3, {"tiles": (3, 2)}),
    (np.uint16, {"bits": 10}, (0, 1023), 1, {"tiles": 4, "limit": 0.05}),
    (np.uint16, {"bits": 1}, (0, 1), 1, {"tiles": 2}),
    (np.uint16, {"bits": 14}, (0, 16383), 4, {"channels": "separate"}),
    (np.uint8, {"bits": 4}, (0, 15), 3, {"channels": "value", "tiles": 3}),
    (np.uint16, {"in_range": (100, 3000)}, (100, 3000), 3, {"channels": "value"}),
    (np.int16, {}, (-32768, 32767), 1, {"tiles": (5, 3)}),
    (np.int16, {"in_range": (-1024, 3071)}, (-1024, 3071), 1, {"tiles": 4}),
    (np.int16, {"in_range": (-1024, 3071)}, (-1024, 3071), 3, {"channels": "separate"}),
    (np.float32, {}, (0, 1), 1, {"tiles": 3}),
    (np.float32, {"in_range": "dtype"}, (0, 1), 3, {"channels": "value", "tiles": 2}),
    (np.float64, {"in_range": (-5.5, 20.25)}, (-5.5, 20.25), 4, {"distribution": "rayleigh"}),
]


@pytest.mark.parametrize("dtype,choice,bounds,channels,options", CASES)
def test_every_type_equals_the_reference(dtype, choice, bounds, channels, options):
    rng = np.random.default_rng(channels + len(options))
    image = samples(rng, (37, 53, channels), dtype, *bounds)
    before = image.copy()
    result = histeq.equalize(image, **choice, **options)
    assert result.dtype == image.dtype and result.shape == image.shape
    np.testing.assert_array_equal(result, reference_range(image, *bounds, **options))
    np.testing.assert_array_equal(image, before)
    # tables and the Dask route, in chunks that cut tiles, give the same
    maps = histeq.tables(image, **choice, **options).mappings
    assert maps.max() <= (65535 if np.issubdtype(dtype, np.floating) else bounds[1] - bounds[0])
    lazy = histeq.dask.equalize(da.from_array(image, chunks=(11, 17, channels)), **choice,
                                **options)
    np.testing.assert_array_equal(lazy.compute(scheduler="synchronous"), result)


def test_full_ranges_give_todays_bytes():
    rng = np.random.default_rng(3)
    for dtype, bits in ((np.uint8, 8), (np.uint16, 16)):
        image = picture(rng, (40, 50, 3), dtype)
        expected = reference(image)
        for choice in ({}, {"bits": bits}, {"in_range": "dtype"},
                       {"in_range": (0, np.iinfo(dtype).max)}):
            np.testing.assert_array_equal(histeq.equalize(image, **choice), expected)


@pytest.mark.parametrize("dtype", [np.uint16, np.int16, np.float32, np.float64])
def test_image_range_is_the_pictures_own_in_memory_and_in_chunks(dtype):
    rng = np.random.default_rng(11)
    lo, hi = (-700, 2500) if dtype == np.int16 else (0.1, 0.6) if dtype != np.uint16 else (300, 900)
    image = samples(rng, (45, 38, 3), dtype, lo, hi)
    finite = image[np.isfinite(image)] if np.issubdtype(dtype, np.floating) else image
    own = (float(finite.min()), float(finite.max()))
    result = histeq.equalize(image, in_range="image", tiles=3)
    np.testing.assert_array_equal(result, reference_range(image, *own, tiles=3))
    for chunks in ((45, 38, 3), (7, 38, 3), (10, 9, 3)):
        lazy = histeq.dask.equalize(da.from_array(image, chunks=chunks), in_range="image", tiles=3)
        np.testing.assert_array_equal(lazy.compute(scheduler="synchronous"), result)


def test_picture_without_finite_samples_comes_out_unchanged():
    image = np.full((9, 8, 3), np.nan, np.float32)
    image[::2, :, 1] = np.inf
    for in_range in ("dtype", "image"):
        np.testing.assert_array_equal(histeq.equalize(image, in_range=in_range), image)


def test_results_of_an_eight_bit_picture_scaled_into_a_range_stay_within_one():
    # V = lo + v (hi - lo) / 255, exact where the span is a multiple of 255, mapped back
    rng = np.random.default_rng(5)
    v = picture(rng, (60, 70, 3), np.uint8)
    expected = histeq.equalize(v, tiles=4).astype(np.int64)
    for dtype, lo, hi in ((np.uint16, 0, 255 * 4), (np.uint16, 0, 255 * 16),
                          (np.uint16, 0, 255 * 64), (np.int16, -1024, -1024 + 255 * 16),
                          (np.float32, 0.0, 1.0)):
        scaled = (lo + v.astype(np.float64) * (hi - lo) / 255).astype(dtype)
        out = histeq.equalize(scaled, in_range=(lo, hi), tiles=4).astype(np.float64)
        back = np.round((out - lo) * 255 / (hi - lo)).astype(np.int64)
        assert np.abs(back - expected).max() <= 1, (dtype, lo, hi)


BAD = [
    ({"bits": 0}, np.uint16, ValueError, "bits"),
    ({"bits": 17}, np.uint16, ValueError, "bits"),
    ({"bits": 9}, np.uint8, ValueError, "bits"),
    ({"bits": 12}, np.float32, ValueError, "bits"),
    ({"bits": 12}, np.int16, ValueError, "bits"),
    ({"bits": 12.0}, np.uint16, TypeError, "bits"),
    ({"bits": 12, "in_range": (0, 4095)}, np.uint16, ValueError, "in_range"),
    ({"in_range": (10, 10)}, np.uint16, ValueError, "in_range"),
    ({"in_range": (20, 10)}, np.float32, ValueError, "in_range"),
    ({"in_range": (0, float("nan"))}, np.float32, ValueError, "in_range"),
    ({"in_range": (0, float("inf"))}, np.float64, ValueError, "in_range"),
    ({"in_range": (-1, 255)}, np.uint8, ValueError, "in_range"),
    ({"in_range": (0, 0.5)}, np.uint16, ValueError, "in_range"),
    ({"in_range": (-40000, 0)}, np.int16, ValueError, "in_range"),
    ({"in_range": "auto"}, np.uint16, ValueError, "in_range"),
    ({"in_range": (1, 2, 3)}, np.uint16, TypeError, "in_range"),
    ({"in_range": ("0", 1)}, np.float32, TypeError, "in_range"),
    ({"channels": "lightness", "bits": 12}, np.uint16, ValueError, "channels"),
    ({"channels": "lightness"}, np.float32, ValueError, "channels"),
]


@pytest.mark.parametrize("options,dtype,error,name", BAD)
def test_bad_ranges_are_named_before_anything_is_written(options, dtype, error, name):
    image = np.zeros((10, 12, 3), dtype)
    out = np.full_like(image, 7)
    with pytest.raises(error, match=f"^{name}: "):
        histeq.equalize(image, out=out, **options)
    assert (out == 7).all()
    with pytest.raises(error, match=f"^{name}: "):
        histeq.tables(image, **options)
    with pytest.raises(error, match=f"^{name}: "):
        histeq.dask.equalize(da.from_array(image, chunks=5), **options)


def test_other_dtypes_are_refused_naming_the_image():
    for dtype in (np.int8, np.uint32, np.int32, np.float16, np.dtype(">u2"), np.complex64):
        with pytest.raises(TypeError, match="^image: "):
            histeq.equalize(np.zeros((4, 4), dtype))


def test_counts_of_one_range_are_not_added_to_another():
    image = samples(np.random.default_rng(2), (20, 20, 1), np.uint16, 0, 4095)
    params = histeq._params(2, 0.01, "combined", "uniform", 0.4, None, "rgb")
    a = histeq._core.count(image, 0, 0, 20, 20, params, 0, (0.0, 4095.0))
    b = histeq._core.count(image, 0, 0, 20, 20, params, 0, (0.0, 4094.0))
    with pytest.raises(ValueError):
        histeq._core.add_counts([a, b])
    with pytest.raises(ValueError, match="^counts: "):
        histeq._core.make_tables(a, 20, 20, 1, 16, params, 1, (0.0, 4094.0))
    tables = histeq._core.make_tables(a, 20, 20, 1, 16, params, 1, (0.0, 4095.0))
    import pickle

    again = pickle.loads(pickle.dumps(tables))
    one, two = image.copy(), image.copy()
    histeq._core.interpolate(tables, one, 0, 0)
    histeq._core.interpolate(again, two, 0, 0)
    np.testing.assert_array_equal(one, two)
    np.testing.assert_array_equal(one, reference_range(image, 0, 4095, tiles=2))
