"""histeq.equalize and histeq.tables on NumPy arrays: bytes against the plain reference, layouts,
errors and the GIL; the type stubs against the functions."""

import ast
import inspect
import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import histeq
from support import picture, reference

# (shape, options): every channel count, every mode, distribution and method, grids that do not
# divide the picture, pictures smaller than a tile and one pixel wide.
CASES = [
    ((48, 64), {}),
    ((37, 53, 1), {"tiles": (3, 5), "limit": 0.05}),
    ((61, 45, 3), {"tiles": 4, "distribution": "exponential", "alpha": 0.7}),
    ((33, 70, 4), {"tiles": (7, 2), "distribution": "rayleigh", "alpha": 0.01}),
    ((5, 3, 3), {"tiles": (8, 8), "limit": 1.0}),
    ((1, 17, 3), {"tiles": (2, 3)}),
    ((29, 1), {"tiles": (1, 4), "limit": 0.001}),
    ((40, 40, 3), {"method": "he"}),
    ((40, 41, 3), {"method": "clhe", "limit": 0.2}),
    ((39, 40, 4), {"method": "ahe", "tiles": 3}),
    ((64, 48, 3), {"tiles": (50, 1)}),
] + [((31, 47, c), {"channels": mode, "tiles": (3, 2)})
      for c in (3, 4) for mode in histeq.CHANNEL_MODES]


@pytest.mark.parametrize("shape,options", CASES)
@pytest.mark.parametrize("smooth", [True, False])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_bytes_equal_the_reference(shape, options, smooth, dtype):
    image = picture(np.random.default_rng(len(CASES) + sum(shape)), shape, dtype, smooth=smooth)
    before = image.copy()
    result = histeq.equalize(image, **options)
    assert result.shape == image.shape and result.dtype == image.dtype
    np.testing.assert_array_equal(result, reference(image, **options))
    np.testing.assert_array_equal(image, before)  # the input is left alone
    if len(shape) == 3 and shape[2] == 4:
        np.testing.assert_array_equal(result[..., 3], image[..., 3])


def test_defaults_are_the_engines():
    image = picture(np.random.default_rng(1), (50, 60, 3))
    explicit = {"tiles": (8, 8), "limit": 0.01, "channels": "combined",
                "distribution": "uniform", "alpha": 0.4}
    assert histeq.TILE_RANGE == (1, 50, 8) and histeq.LIMIT_RANGE[2] == 0.01
    np.testing.assert_array_equal(histeq.equalize(image), histeq.equalize(image, **explicit))
    np.testing.assert_array_equal(histeq.equalize(image), reference(image))


@pytest.mark.parametrize("channels", histeq.CHANNEL_MODES)
def test_bgr_order_gives_the_rgb_result_in_bgr_order(channels):
    rgb = picture(np.random.default_rng(2), (45, 38, 3))
    bgr = np.ascontiguousarray(rgb[..., ::-1])
    expected = histeq.equalize(rgb, channels=channels)
    result = histeq.equalize(bgr, channels=channels, order="bgr")
    np.testing.assert_array_equal(result[..., ::-1], expected)
    if channels == "lightness":  # the one mode that weighs red and blue differently
        unordered = histeq.equalize(bgr, channels=channels)
        assert not np.array_equal(unordered[..., ::-1], expected)


@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
def test_bgr_order_matches_the_reference(channels, dtype):
    bgr = picture(np.random.default_rng(5), (29, 34, channels), dtype)
    options = {"channels": "lightness", "tiles": (3, 2), "order": "bgr"}
    np.testing.assert_array_equal(histeq.equalize(bgr, **options), reference(bgr, **options))


def layouts(image):
    """Views of the same pixels in layouts the engine cannot use as they lie, and some it can."""
    wide = np.zeros((image.shape[0], image.shape[1] * 2) + image.shape[2:], image.dtype)
    wide[:, ::2] = image
    padded = np.zeros((image.shape[0], image.shape[1] + 5) + image.shape[2:], image.dtype)
    padded[:, 2:-3] = image
    unaligned = np.frombuffer(bytearray(1 + image.nbytes), image.dtype, offset=1)
    unaligned = unaligned.reshape(image.shape)  # 16-bit samples at odd addresses
    unaligned[...] = image
    return {
        "fortran": np.asfortranarray(image),
        "unaligned": unaligned,
        "every other column": wide[:, ::2],
        "rows with padding": padded[:, 2:-3],
        "transposed twice": np.ascontiguousarray(image.swapaxes(0, 1)).swapaxes(0, 1),
    }


@pytest.mark.parametrize("shape,dtype", [((35, 42, 3), np.uint8), ((35, 42), np.uint8),
                                         ((35, 42, 4), np.uint16)])
def test_any_strides_in_and_out(shape, dtype):
    image = picture(np.random.default_rng(3), shape, dtype)
    expected = reference(image, tiles=(3, 3))
    counts = histeq.tables(image, tiles=3).counts
    for name, view in layouts(image).items():
        np.testing.assert_array_equal(histeq.equalize(view, tiles=3), expected, err_msg=name)
        np.testing.assert_array_equal(histeq.tables(view, tiles=3).counts, counts, err_msg=name)
        out_views = layouts(np.zeros_like(image))
        for out_name, out in out_views.items():
            returned = histeq.equalize(view, tiles=3, out=out)
            assert returned is out
            np.testing.assert_array_equal(out, expected, err_msg=f"{name} into {out_name}")
    for name, view in layouts(image.copy()).items():  # in place
        histeq.equalize(view, tiles=3, out=view)
        np.testing.assert_array_equal(view, expected, err_msg=f"{name} in place")


def read_only(shape):
    a = np.zeros(shape, np.uint8)
    a.flags.writeable = False
    return a


BAD = [
    ("image", TypeError, {"image": np.zeros((8, 8), np.float16)}),
    ("image", TypeError, {"image": np.zeros((8, 8), np.int32)}),
    ("image", TypeError, {"image": np.zeros((8, 8), ">u2")}),
    ("image", TypeError, {"image": [[1, 2], [3, 4]]}),
    ("image", ValueError, {"image": np.zeros((8, 8, 2), np.uint8)}),
    ("image", ValueError, {"image": np.zeros((8,), np.uint8)}),
    ("image", ValueError, {"image": np.zeros((2, 8, 8, 3), np.uint8)}),
    ("image", ValueError, {"image": np.zeros((0, 8, 3), np.uint8)}),
    ("tiles", ValueError, {"tiles": 0}),
    ("tiles", ValueError, {"tiles": (8, 51)}),
    ("tiles", TypeError, {"tiles": (1, 2, 3)}),
    ("tiles", TypeError, {"tiles": "88"}),
    ("tiles", TypeError, {"tiles": (2.5, 2)}),
    ("tiles", TypeError, {"tiles": True}),
    ("limit", ValueError, {"limit": float("nan")}),
    ("limit", ValueError, {"limit": 0.0}),
    ("limit", ValueError, {"limit": 1.5}),
    ("limit", TypeError, {"limit": "0.1"}),
    ("channels", ValueError, {"channels": "rgb"}),
    ("channels", TypeError, {"channels": 1}),
    ("distribution", ValueError, {"distribution": "normal"}),
    ("alpha", ValueError, {"alpha": 0.0}),
    ("alpha", ValueError, {"alpha": float("inf")}),
    ("method", ValueError, {"method": "CLAHE2"}),
    ("order", ValueError, {"order": "grb"}),
    ("threads", ValueError, {"threads": 0}),
    ("threads", TypeError, {"threads": 1.5}),
    ("threads", ValueError, {"threads": 257}),
    ("threads", ValueError, {"threads": 2**40}),
]
BAD_OUT = [
    (ValueError, np.zeros((8, 9, 3), np.uint8)),
    (ValueError, np.zeros((8, 8, 3), np.uint16)),
    (ValueError, read_only((8, 8, 3))),
    (TypeError, bytearray(192)),
]


@pytest.mark.parametrize("argument,error,bad", BAD,
                         ids=[f"{a}-{i}" for i, (a, _, _) in enumerate(BAD)])
def test_bad_arguments_are_named_and_nothing_is_written(argument, error, bad):
    image = picture(np.random.default_rng(4), (8, 8, 3))
    out = np.full_like(image, 7)
    kwargs = dict(bad)
    target = kwargs.pop("image", image)
    with pytest.raises(error, match=f"^{argument}: "):
        histeq.equalize(target, out=out, **kwargs)
    assert (out == 7).all()
    with pytest.raises(error, match=f"^{argument}: "):
        histeq.tables(target, **kwargs)


@pytest.mark.parametrize("error,out", BAD_OUT)
def test_bad_out_is_named(error, out):
    image = picture(np.random.default_rng(4), (8, 8, 3))
    with pytest.raises(error, match="^out: "):
        histeq.equalize(image, out=out)


def stub_of(module):
    """The aliases and the functions (every overload) of a module's .pyi stub."""
    tree = ast.parse(pathlib.Path(module.__file__).with_suffix(".pyi").read_text())
    aliases = {t.id: n.value for n in tree.body if isinstance(n, ast.Assign)
               for t in n.targets if isinstance(t, ast.Name)}
    functions = {}
    for n in tree.body:
        if isinstance(n, ast.FunctionDef):
            functions.setdefault(n.name, []).append(n)
    return aliases, functions


def words(annotation, aliases):
    """The names and strings of an annotation, through the stub's aliases."""
    found = set()
    for node in ast.walk(annotation):
        if isinstance(node, ast.Name):
            found |= words(aliases[node.id], aliases) if node.id in aliases else {node.id}
        elif isinstance(node, ast.Attribute):  # os.PathLike
            found.add(node.attr)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            found.add(node.value)
    return found


NAMED = {"channels": histeq.CHANNEL_MODES, "distribution": histeq.DISTRIBUTIONS,
         "method": histeq.METHODS, "order": histeq.ORDERS}


@pytest.mark.parametrize("module", ["histeq", "histeq.dask"])
def test_stubs_take_what_the_functions_take(module):
    module = pytest.importorskip(module)
    aliases, functions = stub_of(module)
    for name in module.__all__:
        runtime = getattr(module, name)
        if not inspect.isfunction(runtime):
            continue
        stubs = functions[name]
        args = [a for f in stubs for a in f.args.args + f.args.kwonlyargs]
        assert {a.arg for a in args} == set(inspect.signature(runtime).parameters), name
        for a in args:
            accepted = words(a.annotation, aliases)
            if a.arg in NAMED:  # the names themselves, not any string
                assert accepted - {"Literal"} == set(NAMED[a.arg]), (name, a.arg)
            if a.arg in ("path", "paths", "out_dir"):
                assert {"str", "bytes", "PathLike"} <= accepted, (name, a.arg)


def test_tables_are_what_equalize_uses():
    image = picture(np.random.default_rng(6), (30, 44, 3))
    for channels in histeq.CHANNEL_MODES:
        t = histeq.tables(image, tiles=(4, 3), limit=0.02, channels=channels)
        histograms = 3 if channels == "separate" else 1
        for a, dtype in zip(t, (np.int64, np.int64, np.int32)):
            assert a.shape == (3, 4, histograms, 256) and a.dtype == dtype
        per_tile = t.counts.sum(axis=(2, 3))
        assert (per_tile == per_tile[0, 0]).all()  # every tile, margins included, counts alike
        np.testing.assert_array_equal(t.clipped.sum(axis=3), t.counts.sum(axis=3))
        assert (np.diff(t.mappings, axis=3) >= 0).all() and t.mappings.max() <= 255
    # one tile, no clipping: every pixel goes through the one mapping
    grey = picture(np.random.default_rng(7), (30, 44))
    he = histeq.tables(grey, method="he").mappings[0, 0, 0]
    np.testing.assert_array_equal(histeq.equalize(grey, method="he"), he[grey])


def test_the_gil_is_released_while_the_engine_runs():
    # Another Python thread runs while one is inside the engine: the longest pause of a loop in
    # this thread stays well below one engine call, where a held GIL would stop it for the whole
    # call. Both figures stretch alike on a busy machine, so the ratio holds there too.
    image = np.random.default_rng(8).integers(0, 256, (6000, 8000, 3), dtype=np.uint8)
    call = min(timed(lambda: histeq.equalize(image, out=image, threads=1)) for _ in range(2))

    def work():
        for _ in range(3):
            histeq.equalize(image, out=image, threads=1)

    worker = threading.Thread(target=work)
    longest, last = 0.0, time.perf_counter()
    worker.start()
    while worker.is_alive():
        now = time.perf_counter()
        longest, last = max(longest, now - last), now
    worker.join()
    assert longest < 0.5 * call, (longest, call)


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def test_threads_apply_to_their_own_call_only():
    # One thread equalizes a picture large enough for the engine's workers with threads=1 while
    # another keeps asking for four on a picture just too small to use them (of many tiles, so
    # that its calls last): no worker may ever start, which the operating system's list of the
    # process's threads shows (the asking thread's own entry may outlive its join for a moment).
    # A fresh interpreter, as workers started by other tests would stay.
    script = """
import os, threading
import numpy as np
import histeq

def threads():
    return set(os.listdir("/proc/self/task"))

rng = np.random.default_rng(9)
big = rng.integers(0, 256, (2000, 2000, 3), dtype=np.uint8)
small = rng.integers(0, 256, (240, 240, 3), dtype=np.uint8)  # padded to fewer than 65,536
before = threads()
stop = threading.Event()
asking = []

def asks_for_four():
    asking.append(str(threading.get_native_id()))
    while not stop.is_set():
        histeq.equalize(small, tiles=40, threads=4)

# counted while the other thread runs: a thread that has just ended may still be listed
other = threading.Thread(target=asks_for_four)
other.start()
for _ in range(20):
    histeq.equalize(big, threads=1)
after = threads()
stop.set()
other.join()
print(len(after - before - set(asking)))
"""
    if not os.path.isdir("/proc/self/task"):
        pytest.skip("no /proc/self/task to count the threads in")
    env = dict(os.environ, HISTEQ_THREADS="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=120, check=True).stdout
    assert int(out) == 0, "workers started for a call that asked for one thread"
