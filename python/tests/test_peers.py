"""Other libraries' settings: histeq.limit_from's clip limits, tile_size's grids, and how near the
converted settings come to OpenCV's own result on a real photograph."""

import pathlib

import numpy as np
import pytest

import histeq

ROOT = pathlib.Path(__file__).resolve().parents[2]

# (library, value, shape, options, count): the library's clip count on our tiles, from its
# definition. OpenCV: max(1, trunc(c S / 256)); scikit-image: max(1, trunc(f S)); S the samples
# of one histogram of 64 x 64, 80 x 60 or (100 / 3 ->) 34 x 34 tiles, three a pixel where the
# combined mode pools the colours.
LIMITS = [
    ("opencv", 2.0, (512, 512), {}, 32),
    ("opencv", 40.0, (512, 512), {"tiles": (8, 8)}, 640),
    ("opencv", 3.0, (480, 640), {"tile_size": (80, 60)}, 56),  # 56.25
    ("opencv", 2.0, (480, 640, 3), {}, 112),  # 112.5 of 14400 pooled samples
    ("opencv", 2.0, (480, 640, 3), {"channels": "separate"}, 37),  # 37.5
    ("opencv", 4.0, (100, 100), {"tiles": 3}, 18),  # 18.06
    ("skimage", 0.01, (512, 512), {"tile_size": 64}, 40),  # 40.96
    ("skimage", 0.02, (480, 640, 3), {"channels": "value"}, 96),
    ("skimage", 0.3, (100, 100, 4), {"tiles": 3}, 1040),  # 1040.4; alpha is not counted
]


@pytest.mark.parametrize("library,value,shape,options,count", LIMITS)
def test_limits_clip_at_each_librarys_count(library, value, shape, options, count):
    limit = histeq.limit_from(library, value, shape=shape, **options)
    assert histeq.LIMIT_RANGE.min <= limit <= histeq.LIMIT_RANGE.max
    # a flat picture's one level is clipped at the limit exactly
    flat = np.zeros(shape, np.uint8)
    clipped = histeq.tables(flat, limit=limit, **options).clipped
    assert (clipped[..., 0] == count).all()


def test_limits_that_never_clip_and_matlabs_scale():
    shape = (480, 640)
    for library, value in [("opencv", 0), ("opencv", -1), ("opencv", 300), ("skimage", 0),
                           ("skimage", 1.0), ("skimage", 4)]:
        assert histeq.limit_from(library, value, shape=shape) == 1.0, (library, value)
    for value in (0.001, 0.01, 0.5, 1):
        assert histeq.limit_from("matlab", value, shape=shape) == value


@pytest.mark.parametrize("library,value,kwargs,error,match", [
    ("opencv", 0.5, {}, ValueError, r"^limit: clipLimit gives 8 samples per level on tiles of "
     r"4096 samples, below our lowest limit, 20 \(16 is the average\); the lowest that fits "
     r"here is 1\.25 \(got 0\.5\)$"),
    ("opencv", float("nan"), {}, ValueError, "^limit: clipLimit must be a finite number"),
    ("skimage", 0.001, {}, ValueError, "^limit: clip_limit gives 4 samples"),
    ("matlab", 1.5, {}, ValueError, "^limit: ClipLimit must be from 0 to 1"),
    ("matlab", 0.0001, {}, ValueError, "^limit: ClipLimit is below our lowest limit"),
    ("gimp", 2.0, {}, ValueError, "^library: 'gimp' is none of opencv, skimage, matlab"),
    ("opencv", "2", {}, TypeError, "^limit: expected a number"),
    ("opencv", 2.0, {"shape": (512,)}, ValueError, "^shape: "),
    ("opencv", 2.0, {"shape": "512"}, TypeError, "^shape: "),
    ("opencv", 2.0, {"tiles": 0}, ValueError, "^tiles: "),
    ("opencv", 2.0, {"tiles": 8, "tile_size": 64}, ValueError, "^tile_size: give tiles or "),
    ("opencv", 2.0, {"channels": "hsv"}, ValueError, "^channels: "),
])
def test_limits_without_equivalent_name_the_argument(library, value, kwargs, error, match):
    kwargs = {"shape": (512, 512), **kwargs}
    with pytest.raises(error, match=match):
        histeq.limit_from(library, value, **kwargs)


def test_the_lowest_limit_a_refusal_names_fits():
    with pytest.raises(ValueError, match="the lowest that fits here is ") as e:
        histeq.limit_from("skimage", 0.003, shape=(301, 457, 3), tiles=(5, 7))
    lowest = float(str(e.value).split("fits here is ")[1].split()[0])
    assert histeq.limit_from("skimage", lowest, shape=(301, 457, 3), tiles=(5, 7)) >= 0.001


def test_tile_sizes_give_the_nearest_grid():
    rng = np.random.default_rng(3)
    image = rng.integers(0, 255, (480, 512, 3), dtype=np.uint8, endpoint=True)
    expected = histeq.equalize(image, tiles=(8, 8))
    # 64 x 60 tiles exactly; 67 x 57 nearest to them (64 or 74 wide; 60 or 54 high, as near:
    # the fewer tiles)
    for size in [(64, 60), (67, 57)]:
        np.testing.assert_array_equal(histeq.equalize(image, tile_size=size), expected)
    np.testing.assert_array_equal(histeq.tables(image, tile_size=(64, 60)).mappings,
                                  histeq.tables(image, tiles=8).mappings)
    # one number for both sides; a method's one tile over any size
    np.testing.assert_array_equal(histeq.equalize(image[:, :480], tile_size=60),
                                  histeq.equalize(image[:, :480], tiles=8))
    np.testing.assert_array_equal(histeq.equalize(image, tile_size=2, method="he"),
                                  histeq.equalize(image, method="he"))

    dask = pytest.importorskip("dask")
    import dask.array

    chunks = dask.array.from_array(image, chunks=(100, 130, 3))
    with dask.config.set(scheduler="synchronous"):
        np.testing.assert_array_equal(
            histeq.dask.equalize(chunks, tile_size=(64, 60)).compute(), expected)


@pytest.mark.parametrize("kwargs,error,match", [
    ({"tile_size": 0}, ValueError, r"^tile_size: 0 is outside 1 to 2147483647$"),
    ({"tile_size": (8, 8)}, ValueError,
     r"^tile_size: \(8, 8\) gives 64 x 60 tiles on a 512 x 480 picture, more than 50 a side$"),
    ({"tile_size": "64"}, TypeError, "^tile_size: expected"),
    ({"tile_size": (64, 60, 1)}, TypeError, "^tile_size: expected"),
    ({"tile_size": 64, "tiles": (8, 8)}, ValueError, "^tile_size: give tiles or tile_size"),
])
def test_bad_tile_sizes_are_named_and_nothing_is_written(kwargs, error, match):
    image = np.full((480, 512), 7, np.uint8)
    out = np.zeros_like(image)
    for call in (lambda: histeq.equalize(image, out=out, **kwargs),
                 lambda: histeq.tables(image, **kwargs)):
        with pytest.raises(error, match=match):
            call()
    assert not out.any()


def test_opencvs_limit_gives_near_opencvs_result_on_a_photograph():
    cv2 = pytest.importorskip("cv2")
    bgr = cv2.imread(str(ROOT / "resources" / "builtin-photo.jpg"), cv2.IMREAD_COLOR)
    grey = cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)
    assert grey.shape == (768, 1024)  # whole even tiles of 128 x 96: the same tiles as OpenCV's
    # Measured on this photograph with OpenCV 4.6 (bench/peers.py): at clipLimit 40 the tiles
    # are hardly clipped and the results part only by rounding (OpenCV rounds its blend of the
    # four tiles, we round down): mean 0.46, never more than 1. At clipLimit 2 much is clipped,
    # and OpenCV adds the excess to every level, over the limit too, where we add it only below
    # the limit: mean 5.48, at most 23. Passing the number unconverted (limit 1) is far off.
    for clip_limit, mean_bound, max_bound in [(40.0, 0.5, 1), (2.0, 5.6, 23)]:
        theirs = cv2.createCLAHE(clipLimit=clip_limit, tileGridSize=(8, 8)).apply(grey)
        limit = histeq.limit_from("opencv", clip_limit, shape=grey.shape, tiles=(8, 8))
        ours = histeq.equalize(grey, tiles=(8, 8), limit=limit)
        d = np.abs(ours.astype(np.int32) - theirs)
        assert d.mean() <= mean_bound and d.max() <= max_bound, (clip_limit, d.mean(), d.max())
        unconverted = np.abs(histeq.equalize(grey, tiles=(8, 8), limit=1.0).astype(np.int32) -
                             theirs)
        assert unconverted.mean() > 2 * d.mean()
