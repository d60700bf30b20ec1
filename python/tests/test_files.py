"""histeq.read, histeq.write and histeq.dask.equalize_files: picture files through the codecs,
with the tool's results and semantics."""

import os
import pickle
import struct
import subprocess
import zlib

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
        (TypeError, "^metadata: ", lambda: histeq.read(existing, metadata=1)),
        (TypeError, "^icc: ", lambda: histeq.write(existing, grey, icc="profile")),
        (TypeError, "^exif: ", lambda: histeq.write(existing, grey, exif=[1, 2])),
        (ValueError, "^exif: ", lambda: histeq.write(existing, grey, exif=b"not a TIFF block")),
        (ValueError, "^path: unknown picture type", lambda: histeq.write(tmp_path / "a.xyz", grey)),
        (TypeError, "^image: ", lambda: histeq.write(existing, np.zeros((4, 4), np.int32))),
        (ValueError, "^image: ", lambda: histeq.write(existing, np.zeros((4, 4, 2), np.uint8))),
        (OSError, "cannot write .*nowhere", lambda: histeq.write(tmp_path / "nowhere/a.png", grey)),
        (ValueError, "^bits: 9 is outside", lambda: histeq.write(existing, grey, bits=9)),
        (ValueError, "^bits: 0 is outside", lambda: histeq.write(existing, grey, bits=0)),
        (TypeError, "^bits: ", lambda: histeq.write(existing, grey, bits=4.0)),
        (ValueError, "^bits: float32 samples", lambda: histeq.write(
            existing, np.zeros((4, 4), np.float32), bits=8)),
    ]:
        with pytest.raises(error, match=match):
            call()
    assert existing.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["broken.png", "kept.png"]  # no temporary left


# A profile's 128-byte header and an empty tag table: the codecs carry profiles as bytes.
ICC = struct.pack(">I", 132) + b"test" + bytes(28) + b"acsp" + bytes(88) + struct.pack(">I", 0)
DATE = b"2024:05:06 07:08:09\0"


def exif_block(orientation):
    """EXIF data as files carry it after "Exif\\0\\0": a little-endian TIFF header, a first
    directory of the orientation and a pointer to the EXIF directory, which holds the date the
    picture was taken."""
    def directory(entries, end):
        return (struct.pack("<H", len(entries))
                + b"".join(struct.pack("<HHI", *e[:3]) + e[3] for e in entries)
                + struct.pack("<I", end))
    first = [(0x0112, 3, 1, struct.pack("<HH", orientation, 0)),
             (0x8769, 4, 1, struct.pack("<I", 8 + 30))]
    taken = [(0x9003, 2, len(DATE), struct.pack("<I", 8 + 30 + 18))]
    return b"II*\0" + struct.pack("<I", 8) + directory(first, 0) + directory(taken, 0) + DATE


def orientation_of(exif):
    """The orientation tag of the first directory of EXIF data."""
    order = "<" if exif[:2] == b"II" else ">"
    at = struct.unpack(order + "I", exif[4:8])[0]
    for i in range(struct.unpack(order + "H", exif[at:at + 2])[0]):
        tag, _, _, value = struct.unpack(order + "HHIH", exif[at + 2 + 12 * i:at + 12 + 12 * i])
        if tag == 0x0112:
            return value
    return None


def with_metadata(data, icc, exif):
    """A PNG's or JPEG's bytes with an ICC profile and EXIF data put in as cameras and editors
    store them: iCCP and eXIf chunks after IHDR, APP1 and APP2 segments after SOI."""
    if data.startswith(b"\x89PNG"):
        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body)))
        at = 8 + 8 + 13 + 4
        extra = chunk(b"iCCP", b"camera\0\0" + zlib.compress(icc)) + chunk(b"eXIf", exif)
    else:
        def segment(marker, body):
            return b"\xff" + marker + struct.pack(">H", len(body) + 2) + body
        at = 2
        extra = segment(b"\xe1", b"Exif\0\0" + exif) + segment(b"\xe2", b"ICC_PROFILE\0\1\1" + icc)
    return data[:at] + extra + data[at:]


def camera_files(folder):
    """A JPEG and a PNG turned by their EXIF orientation (6: to be turned right) and carrying a
    profile, and the pictures as they lie in the files."""
    folder.mkdir(exist_ok=True)
    rng = np.random.default_rng(9)
    stored = {}
    for name in ("photo.jpg", "scan.png"):
        plain = folder / ("plain-" + name)
        histeq.write(plain, picture(rng, (20, 31, 3)))
        stored[name] = histeq.read(plain)
        (folder / name).write_bytes(with_metadata(plain.read_bytes(), ICC, exif_block(6)))
        plain.unlink()
    return stored


def test_read_gives_the_profile_and_exif_with_upright_pixels(tmp_path):
    stored = camera_files(tmp_path)
    for name, lying in stored.items():
        upright = np.rot90(lying, -1)
        np.testing.assert_array_equal(histeq.read(tmp_path / name), upright)  # as before
        picture = histeq.read(tmp_path / name, metadata=True)
        pixels, icc, exif = picture  # three values, as before the bits came
        np.testing.assert_array_equal(pixels, upright)
        assert icc == ICC and picture.bits is None, name
        # the orientation is that of the pixels now; the rest is kept
        assert orientation_of(exif) == 1 and DATE in exif, name
    histeq.write(tmp_path / "bare.png", stored["scan.png"])
    bare = histeq.read(tmp_path / "bare.png", metadata=True)
    assert bare[1:] == (None, None) and bare.bits is None


@pytest.mark.parametrize("name", ["a.png", "a.jpg", "a.tif", "a.webp"])
def test_write_stores_the_profile_and_exif(tmp_path, name):
    image = picture(np.random.default_rng(3), (12, 17, 3))
    for exif in (exif_block(1), b"Exif\0\0" + exif_block(1)):  # with or without the APP1 prefix
        histeq.write(tmp_path / name, image, icc=ICC, exif=exif)
        back = histeq.read(tmp_path / name, metadata=True)
        assert back.icc == ICC
        assert orientation_of(back.exif) == 1 and DATE in back.exif
    # the profile and EXIF data of a file read go to another file unchanged
    histeq.write(tmp_path / ("copy-" + name), back.pixels, icc=back.icc, exif=back.exif)
    assert histeq.read(tmp_path / ("copy-" + name), metadata=True)[1:] == back[1:]


def stated_bits(path):
    """The significant bits a PNG's sBIT chunk or a PGM/PPM's maximum states, read from the
    file's bytes: None where it states none."""
    data = path.read_bytes()
    if data.startswith(b"\x89PNG"):
        at = 8
        while at < len(data):
            size, kind = struct.unpack(">I4s", data[at:at + 8])
            if kind == b"sBIT":
                return max(data[at + 8:at + 8 + size])
            at += 12 + size
        return None
    maximum = int(data.split()[3])
    return None if maximum in (255, 65535) else maximum.bit_length()


@pytest.mark.parametrize("name,shape,dtype,bits", [
    ("a.png", (9, 11, 3), np.uint16, 12),
    ("a.png", (9, 11), np.uint8, 5),
    ("a.pnm", (9, 11), np.uint16, 10),
    ("a.ppm", (9, 11, 3), np.uint8, 7),
    ("a.tif", (9, 11, 4), np.uint16, 12),
])
def test_significant_bits_go_into_files_and_back(tmp_path, name, shape, dtype, bits):
    rng = np.random.default_rng(bits)
    image = rng.integers(0, 2**bits - 1, shape, dtype=dtype, endpoint=True)
    if len(shape) == 3 and shape[2] == 4:  # alpha fills the dtype
        image[:, :, 3] = rng.integers(0, np.iinfo(dtype).max, shape[:2], endpoint=True)
    path = tmp_path / name
    histeq.write(path, image, bits=bits)
    if not name.endswith(".tif"):
        assert stated_bits(path) == bits
    back = histeq.read(path, metadata=True)
    assert back.bits == bits and back.pixels.dtype == dtype
    np.testing.assert_array_equal(back.pixels, image)
    # the dtype's own bits state none
    histeq.write(path, image, bits=np.iinfo(dtype).bits)
    assert histeq.read(path, metadata=True).bits is None
    if not name.endswith(".tif"):
        assert stated_bits(path) is None


def test_samples_above_the_bits_are_written_as_the_top_with_a_warning(tmp_path):
    image = np.array([[0, 4095, 4096], [65535, 7, 9]], np.uint16)
    with pytest.warns(UserWarning, match=r"2 samples above 4095 \(12 significant bits\)"):
        histeq.write(tmp_path / "a.png", image, bits=12)
    back = histeq.read(tmp_path / "a.png", metadata=True)
    assert back.bits == 12
    np.testing.assert_array_equal(back.pixels, np.minimum(image, 4095))
    # a format that cannot state them maps 0 to 4095 onto its own samples
    with pytest.warns(UserWarning, match="0 to 4095 mapped onto 0 to 255"):
        histeq.write(tmp_path / "a.jpg", np.full((8, 8), 4095, np.uint16), bits=12)
    assert histeq.read(tmp_path / "a.jpg").min() >= 254


def test_twelve_bit_files_round_trip_as_the_tool_equalizes_them(tmp_path):
    # a 12-bit camera picture in a 16-bit PNG with sBIT, as cameras and microscopes save them
    camera = picture(np.random.default_rng(12), (40, 52), np.uint16) >> 4
    source = tmp_path / "in" / "camera.png"
    source.parent.mkdir()
    histeq.write(source, camera, bits=12)
    scan = histeq.read(source, metadata=True)
    assert scan.bits == 12
    # the bits stay with the picture when it is copied, changed or pickled
    assert scan._replace(icc=b"x").bits == 12 and pickle.loads(pickle.dumps(scan)).bits == 12
    result = histeq.equalize(scan.pixels, bits=scan.bits, **OPTIONS)
    # within the 12 bits, where the dtype's range would spread it over 16
    assert result.max() <= 4095 < histeq.equalize(scan.pixels, **OPTIONS).max()
    histeq.write(tmp_path / "py.png", result, bits=scan.bits)
    back = histeq.read(tmp_path / "py.png", metadata=True)
    assert back.bits == 12
    np.testing.assert_array_equal(back.pixels, result)
    files = histeq.dask.equalize_files([str(source)], tmp_path / "files", **OPTIONS)
    assert [r.error for r in files] == [None]
    assert (tmp_path / "files" / "camera.png").read_bytes() == (tmp_path / "py.png").read_bytes()
    tool = os.environ.get("HISTEQ_TOOL") or pytest.skip("HISTEQ_TOOL names no tool to compare with")
    subprocess.run([tool, str(source), "-o", str(tmp_path / "tool.png"), *TOOL_OPTIONS],
                   check=True)
    assert (tmp_path / "tool.png").read_bytes() == (tmp_path / "py.png").read_bytes()


def test_bytes_paths_of_any_name(tmp_path):
    image = picture(np.random.default_rng(2), (9, 10, 3))
    path = os.fsencode(tmp_path) + b"/\xff\xfe.png"  # no UTF-8 name
    histeq.write(path, image)
    np.testing.assert_array_equal(histeq.read(path), image)
    assert os.listdir(os.fsencode(tmp_path)) == [b"\xff\xfe.png"]
    with pytest.raises(FileNotFoundError):
        histeq.read(os.fsencode(tmp_path) + b"/\xff.png")
    with pytest.raises(ValueError, match=r"^path: unknown picture type of '.*/\\udcff\.xyz'"):
        histeq.write(os.fsencode(tmp_path) + b"/\xff.xyz", image)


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


def test_files_keep_the_profile_and_exif_as_the_tool_does(tmp_path):
    tool = os.environ.get("HISTEQ_TOOL") or pytest.skip("HISTEQ_TOOL names no tool to compare with")
    stored = camera_files(tmp_path / "in")
    paths = [str(tmp_path / "in" / name) for name in stored]
    subprocess.run([tool, *paths, "--out-dir", str(tmp_path / "tool"), *TOOL_OPTIONS], check=True)
    results = histeq.dask.equalize_files(paths, tmp_path / "py", **OPTIONS)
    assert [r.error for r in results] == [None] * len(paths)
    for name in stored:
        ours = tmp_path / "py" / name
        assert ours.read_bytes() == (tmp_path / "tool" / name).read_bytes(), name
        _, icc, exif = histeq.read(ours, metadata=True)
        assert icc == ICC and orientation_of(exif) == 1 and DATE in exif, name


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


def test_files_on_a_local_cluster(tmp_path, monkeypatch):
    paths = inputs(tmp_path / "in")
    expected = histeq.dask.equalize_files(paths, tmp_path / "threads", **OPTIONS)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as c, Client(c):
        results = histeq.dask.equalize_files(paths, tmp_path / "cluster", **OPTIONS)
        # paths relative to the caller's folder, which is not the workers'
        monkeypatch.chdir(tmp_path)
        relative = [os.path.relpath(p) for p in paths]
        moved = histeq.dask.equalize_files(relative, "relative", **OPTIONS)
    assert [r.error for r in results + moved] == [None] * 2 * len(paths)
    assert [r.path for r in moved] == relative  # reported as given
    for e, r, m in zip(expected, results, moved):
        with open(e.result, "rb") as a, open(r.result, "rb") as b, open(m.result, "rb") as c:
            assert a.read() == b.read() == c.read()


def _tiff(samples: np.ndarray, sample_format: int) -> bytes:
    """An uncompressed little-endian grey TIFF of a 2-D array (SampleFormat 1, 2 or 3)."""
    height, width = samples.shape
    data = samples.astype(samples.dtype.newbyteorder("<")).tobytes()
    entries = [
        (256, 3, 1, width),
        (257, 3, 1, height),
        (258, 3, 1, samples.dtype.itemsize * 8),
        (259, 3, 1, 1),
        (262, 3, 1, 1),
        (273, 4, 1, 8 + 2 + 12 * 9 + 4),
        (277, 3, 1, 1),
        (279, 4, 1, len(data)),
        (339, 3, 1, sample_format),
    ]
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        ifd += struct.pack("<HHI", tag, kind, count)
        ifd += struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value)
    return b"II*\0" + struct.pack("<I", 8) + ifd + struct.pack("<I", 0) + data


@pytest.mark.parametrize(
    "dtype,sample_format",
    [(np.int16, 2), (np.float32, 3), (np.float64, 3)],
)
def test_signed_and_floating_point_tiffs_are_read_in_their_type(tmp_path, dtype, sample_format):
    samples = np.array([[-1024, 0, 3071], [5, -7, 1]], dtype=dtype)
    if sample_format == 3:
        samples = samples / 4096 + np.array([[0, np.nan, 0], [np.inf, 0, 0]])
        samples = samples.astype(dtype)
    path = tmp_path / "typed.tif"
    path.write_bytes(_tiff(samples, sample_format))
    back = histeq.read(path)
    assert back.dtype == dtype and back.shape == samples.shape
    np.testing.assert_array_equal(back, samples)
    # written back by histeq.write, TIFF keeps the type; PNG maps the dtype's range onto 16 bits
    histeq.write(tmp_path / "again.tif", back)
    np.testing.assert_array_equal(histeq.read(tmp_path / "again.tif"), samples)
    with pytest.warns(UserWarning, match="PNG cannot hold .* mapped onto 0 to 65535"):
        histeq.write(tmp_path / "mapped.png", back)
    assert histeq.read(tmp_path / "mapped.png").dtype == np.uint16
