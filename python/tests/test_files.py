"""histeq.read, histeq.write and histeq.dask.equalize_files: picture files through the codecs,
with the tool's results and semantics."""

import os
import subprocess

import numpy as np
import pytest
from distributed import Client, LocalCluster

import histeq
import histeq.dask
from support import picture

LOSSLESS = [
    ("grey.png", (21, 30), np.uint8),
    ("rgb.png", (21, 30, 3), np.uint8),
    ("rgba.png", (21, 30, 4), np.uint8),
    ("rgb16.png", (21, 30, 3), np.uint16),
    ("grey16.tif", (17, 9), np.uint16),
    ("rgba16.tiff", (17, 9, 4), np.uint16),
    ("rgb.ppm", (12, 31, 3), np.uint8),
    ("grey16.pnm", (12, 31), np.uint16),
    ("rgb.bmp", (13, 7, 3), np.uint8),
]


@pytest.mark.parametrize("name,shape,dtype", LOSSLESS)
def test_lossless_formats_give_back_what_was_written(tmp_path, name, shape, dtype):
    image = picture(np.random.default_rng(len(name)), shape, dtype, smooth=False)
    path = tmp_path / name
    histeq.write(path, image)
    back = histeq.read(str(path))
    assert back.dtype == image.dtype and back.shape == image.shape
    np.testing.assert_array_equal(back, image)
    back[0, 0] = 1  # the array owns writable memory
    # a view the engine cannot use as it lies is written the same
    histeq.write(path, np.asfortranarray(image))
    np.testing.assert_array_equal(histeq.read(path), image)


def test_what_a_format_cannot_hold_is_warned_about(tmp_path):
    image = picture(np.random.default_rng(1), (20, 20, 4), np.uint16)
    lost = "JPEG cannot hold 16-bit samples or alpha; written as 8-bit colour"
    with pytest.warns(UserWarning, match=lost):
        histeq.write(tmp_path / "a.jpg", image)
    assert histeq.read(tmp_path / "a.jpg").shape == (20, 20, 3)


def test_read_and_write_errors_name_the_file_or_argument(tmp_path):
    broken = tmp_path / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 20)
    existing = tmp_path / "kept.png"
    grey = np.zeros((4, 4), np.uint8)
    histeq.write(existing, np.zeros((4, 4), np.uint8))
    before = existing.read_bytes()
    for error, match, call in [
        (FileNotFoundError, "missing.png", lambda: histeq.read(tmp_path / "missing.png")),
        (OSError, "cannot read .*broken.png: ", lambda: histeq.read(broken)),
        (OSError, "cannot read .*: it is a folder", lambda: histeq.read(tmp_path)),
        (TypeError, "^path: ", lambda: histeq.read(3)),
        (ValueError, "^path: unknown picture type", lambda: histeq.write(tmp_path / "a.xyz", grey)),
        (TypeError, "^image: ", lambda: histeq.write(existing, np.zeros((4, 4), np.float32))),
        (ValueError, "^image: ", lambda: histeq.write(existing, np.zeros((4, 4, 2), np.uint8))),
        (OSError, "cannot write .*nowhere", lambda: histeq.write(tmp_path / "nowhere/a.png", grey)),
    ]:
        with pytest.raises(error, match=match):
            call()
    assert existing.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["broken.png", "kept.png"]  # no temporary left


def test_the_pixel_ceiling_refuses_larger_pictures(tmp_path):
    path = tmp_path / "a.png"
    histeq.write(path, np.zeros((30, 40, 3), np.uint8))
    assert histeq.max_pixels() is None
    try:
        histeq.set_max_pixels(1199)
        assert histeq.max_pixels() == 1199
        refusal = r"cannot read .*a.png: its size of 40 x 30 pixels is too large \(more than the 1199"
        with pytest.raises(OSError, match=refusal):
            histeq.read(path)
        histeq.set_max_pixels(1200)
        assert histeq.read(path).shape == (30, 40, 3)
    finally:
        histeq.set_max_pixels(None)
    assert histeq.max_pixels() is None
    assert histeq.read(path).shape == (30, 40, 3)
    for error, value in [(ValueError, 0), (ValueError, -1), (TypeError, 1.5), (TypeError, "9")]:
        with pytest.raises(error, match="^pixels: "):
            histeq.set_max_pixels(value)


OPTIONS = {"tiles": (4, 3), "limit": 0.02, "channels": "separate", "distribution": "rayleigh",
           "alpha": 0.3}
TOOL_OPTIONS = ["--tiles", "4", "3", "--limit", "0.02", "--channels", "separate",
                "--distribution", "rayleigh", "--alpha", "0.3", "--quiet"]


def inputs(folder):
    """Pictures in several formats and forms, one named with an extension that is not written."""
    folder.mkdir()
    rng = np.random.default_rng(5)
    files = {"a.png": picture(rng, (40, 52, 3)), "b.tif": picture(rng, (33, 20, 4), np.uint16),
             "c.jpg": picture(rng, (30, 30, 3)), "d.pnm": picture(rng, (25, 41)),
             "e.bmp": picture(rng, (18, 22, 3))}
    for name, image in files.items():
        histeq.write(folder / name, image)
    os.rename(folder / "a.png", folder / "a.dat")  # read by its content, written as a.png
    return sorted(str(p) for p in folder.iterdir())


def test_files_equal_the_tools_results(tmp_path):
    tool = os.environ.get("HISTEQ_TOOL") or pytest.skip("HISTEQ_TOOL names no tool to compare with")
    paths = inputs(tmp_path / "in")
    subprocess.run([tool, *paths, "--out-dir", str(tmp_path / "tool"), *TOOL_OPTIONS], check=True)
    results = histeq.dask.equalize_files(paths, tmp_path / "py", **OPTIONS)
    assert [r.error for r in results] == [None] * len(paths)
    names = sorted(os.listdir(tmp_path / "tool"))
    assert names == ["a.png", "b.tif", "c.jpg", "d.pnm", "e.bmp"]
    assert sorted(os.listdir(tmp_path / "py")) == names
    for name in names:
        ours, tools = (tmp_path / folder / name for folder in ("py", "tool"))
        assert ours.read_bytes() == tools.read_bytes(), name
    # and the pixels are those of histeq.equalize
    np.testing.assert_array_equal(histeq.read(tmp_path / "py" / "b.tif"),
                                  histeq.equalize(histeq.read(paths[1]), **OPTIONS))


def test_a_failing_file_is_reported_and_the_others_are_done(tmp_path):
    paths = inputs(tmp_path / "in")
    broken = tmp_path / "in" / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 20)
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "e.bmp").mkdir()  # a folder where a result should go
    missing = str(tmp_path / "in" / "missing.png")
    results = histeq.dask.equalize_files([str(broken), *paths, missing], tmp_path / "out")
    errors = {os.path.basename(r.path): r.error for r in results}
    assert errors.pop("broken.png").startswith(f"cannot read {broken}: ")
    assert errors.pop("missing.png").startswith(f"cannot read {missing}: ")
    assert errors.pop("e.bmp").startswith("cannot write ")
    assert errors == {"a.dat": None, "b.tif": None, "c.jpg": None, "d.pnm": None}
    assert sorted(os.listdir(tmp_path / "out")) == ["a.png", "b.tif", "c.jpg", "d.pnm", "e.bmp"]
    assert [r.path for r in results] == [str(broken), *paths, missing]


def test_clashing_results_are_refused_before_anything_runs(tmp_path):
    for folder in ("x", "y"):
        (tmp_path / folder).mkdir()
        histeq.write(tmp_path / folder / "p.png", np.zeros((4, 4), np.uint8))
    x, y = str(tmp_path / "x" / "p.png"), str(tmp_path / "y" / "p.png")
    with pytest.raises(ValueError, match="^paths: .* would both be written to "):
        histeq.dask.equalize_files([x, y], tmp_path / "out")
    assert not (tmp_path / "out").exists()
    with pytest.raises(ValueError, match="^paths: the result .* would overwrite the input "):
        histeq.dask.equalize_files([x], tmp_path / "x" / "." )
    with pytest.raises(TypeError, match="^paths: "):
        histeq.dask.equalize_files(x, tmp_path / "out")
    with pytest.raises(ValueError, match="^limit: "):
        histeq.dask.equalize_files([x], tmp_path / "out", limit=2)
    assert not (tmp_path / "out").exists()


def test_files_on_a_local_cluster(tmp_path):
    paths = inputs(tmp_path / "in")
    expected = histeq.dask.equalize_files(paths, tmp_path / "threads", **OPTIONS)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as c, Client(c):
        results = histeq.dask.equalize_files(paths, tmp_path / "cluster", **OPTIONS)
    assert [r.error for r in results] == [None] * len(paths)
    for e, r in zip(expected, results):
        with open(e.result, "rb") as a, open(r.result, "rb") as b:
            assert a.read() == b.read()
