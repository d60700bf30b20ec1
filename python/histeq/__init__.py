"""Histogram equalization (HE, CLHE, AHE, CLAHE) of NumPy arrays with the histeq engine.

``equalize`` returns the equalized picture, ``tables`` the histograms and mappings behind it,
``read`` and ``write`` go from picture files to arrays and back, with their ICC profiles and EXIF
data on request. ``equalize_volume`` and ``tables_volume`` do the same for volumes (Z, Y, X) in
three dimensions. ``histeq.dask`` equalizes Dask arrays chunk by chunk with the same bytes as
``equalize`` and ``equalize_volume``, and folders of files.

Pictures are arrays of ``uint8``, ``uint16``, ``int16``, ``float32`` or ``float64`` samples
shaped ``(H, W)`` (grey) or ``(H, W, C)`` with C = 1 (grey), 3 (colour) or 4 (colour and alpha;
alpha is never counted and never changed). Colour channels are in RGB order as NumPy users have
them; ``order="bgr"`` says they come from OpenCV.

Samples are equalized within an input range [lo, hi] over which the 256 histogram levels are
spread: the dtype's own for integers, [0, 1] for floats, ``bits=N`` for N-bit samples in
unsigned integers, or ``in_range=(lo, hi)`` or ``"image"`` (the picture's own minimum and
maximum). Samples outside the range count in the end levels and come out clamped; NaN and
infinities in float pictures are not counted and come out unchanged.
"""

from __future__ import annotations

import errno
import numbers
import os
import warnings
from typing import NamedTuple

import numpy as np

from . import _core

__version__: str = _core.__version__  # the library's

__all__ = [
    "equalize",
    "tables",
    "limit_from",
    "equalize_volume",
    "tables_volume",
    "VolumeTables",
    "read",
    "write",
    "Picture",
    "set_max_pixels",
    "max_pixels",
    "TileTables",
    "TILE_RANGE",
    "LIMIT_RANGE",
    "ALPHA_RANGE",
    "CHANNEL_MODES",
    "DISTRIBUTIONS",
    "METHODS",
    "LIBRARIES",
]


class Range(NamedTuple):
    """Smallest and largest accepted value, and the default."""

    min: float
    max: float
    default: float


#: Tiles along each axis: 1 to 50, default 8.
TILE_RANGE = Range(*_core.TILE_RANGE)
#: Clip fraction: 0.001 (clip at the average count) to 1 (no clipping), default 0.01.
LIMIT_RANGE = Range(*_core.LIMIT_RANGE)
#: Parameter of the exponential and Rayleigh targets: 0.01 to 1, default 0.4.
ALPHA_RANGE = Range(*_core.ALPHA_RANGE)
#: How the colour channels are counted, as the engine names its modes ("combined" first).
CHANNEL_MODES: tuple[str, ...] = _core.CHANNEL_MODES
#: Target distributions ("uniform" first).
DISTRIBUTIONS: tuple[str, ...] = _core.DISTRIBUTIONS
#: Presets: "clahe" changes nothing, "ahe" turns clipping off, "clhe" uses one tile, "he" both.
METHODS: tuple[str, ...] = _core.METHODS
ORDERS = ("rgb", "bgr")
#: Libraries whose clip limits ``limit_from`` turns into ``limit``.
LIBRARIES: tuple[str, ...] = _core.LIBRARIES

_DEFAULT_TILES = (TILE_RANGE.default, TILE_RANGE.default)
_DEFAULT_VOLUME_TILES = (TILE_RANGE.default,) * 3
# The engine uses no more threads than this.
_MAX_THREADS = 256


class TileTables(NamedTuple):
    """The histograms of every tile, each shaped (tiles_y, tiles_x, histograms, levels): counts
    and clipped counts ``int64``, mappings ``int32``.

    ``histograms`` is 1 when the colour channels are counted together, else one per colour
    channel in the array's order; ``levels`` is 256, spread evenly over the input range (a
    sample counts at the nearest).
    """

    counts: np.ndarray  #: samples of each level, border extension included
    clipped: np.ndarray  #: after clipping at the limit and spreading the excess
    mappings: np.ndarray  #: output level of each input level


def _integer(name: str, value: object) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}")
    return int(value)


def _real(name: str, value: object, r: Range) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    v = float(value)
    if not (r.min <= v <= r.max):  # NaN fails too
        raise ValueError(f"{name}: {v!r} is outside {r.min:g} to {r.max:g}")
    return v


def _name(name: str, value: object, names: tuple[str, ...]) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name}: expected a string, got {type(value).__name__}")
    if value not in names:
        raise ValueError(f"{name}: {value!r} is none of {', '.join(names)}")
    return value


def _tiles(value: object) -> tuple[int, int]:
    pair = (value, value) if isinstance(value, numbers.Integral) else value
    if isinstance(pair, (str, bytes)) or not hasattr(pair, "__len__") or len(pair) != 2:
        raise TypeError("tiles: expected (columns, rows) or one integer for both")
    x, y = (_integer("tiles", v) for v in pair)
    for v in (x, y):
        if not TILE_RANGE.min <= v <= TILE_RANGE.max:
            raise ValueError(f"tiles: {v} is outside {TILE_RANGE.min} to {TILE_RANGE.max}")
    return x, y


def _tile_size(value: object) -> tuple[int, int]:
    pair = (value, value) if isinstance(value, numbers.Integral) else value
    if isinstance(pair, (str, bytes)) or not hasattr(pair, "__len__") or len(pair) != 2:
        raise TypeError("tile_size: expected (width, height) in pixels or one integer for both")
    w, h = (_integer("tile_size", v) for v in pair)
    for v in (w, h):
        if not 1 <= v <= np.iinfo(np.int32).max:
            raise ValueError(f"tile_size: {v} is outside 1 to {np.iinfo(np.int32).max}")
    return w, h


def _grid(shape: tuple, tiles, tile_size, method=None):
    """``tiles``, or the grid whose tiles come nearest to ``tile_size`` pixels on a picture of
    this shape (left alone where the method uses one tile)."""
    if tile_size is None:
        return _DEFAULT_TILES if tiles is None else tiles
    if tiles is not None:
        raise ValueError("tile_size: give tiles or tile_size, not both")
    w, h = _tile_size(tile_size)
    if method in _core.ONE_TILE_METHODS:
        return _DEFAULT_TILES
    try:
        grid = (_core.tiles_for_size(shape[1], w), _core.tiles_for_size(shape[0], h))
    except _core.GridError as e:
        raise ValueError(f"tile_size: ({w}, {h}) {e}") from None
    if max(grid) > TILE_RANGE.max:
        raise ValueError(
            f"tile_size: ({w}, {h}) gives {grid[0]} x {grid[1]} tiles on a {shape[1]} x "
            f"{shape[0]} picture, more than {TILE_RANGE.max} a side"
        )
    return grid


def _params(tiles, limit, channels, distribution, alpha, method, order) -> tuple:
    """The engine's parameters from the keyword options, each checked and named when wrong."""
    x, y = _tiles(tiles)
    p = (
        x,
        y,
        _real("limit", limit, LIMIT_RANGE),
        CHANNEL_MODES.index(_name("channels", channels, CHANNEL_MODES)),
        DISTRIBUTIONS.index(_name("distribution", distribution, DISTRIBUTIONS)),
        _real("alpha", alpha, ALPHA_RANGE),
        # which colour sample is red: only the lightness mode reads it
        ORDERS.index(_name("order", order, ORDERS)),
    )
    if method is not None:
        p = _core.with_method(_name("method", method, METHODS), p)
    return p


def _threads(value: object) -> int:
    if value is None:
        return 0
    n = _integer("threads", value)
    if not 1 <= n <= _MAX_THREADS:
        raise ValueError(f"threads: {n} is outside 1 to {_MAX_THREADS}")
    return n


# The dtypes taken, and the engine's depth and sample format (1 unsigned, 2 signed, 3 float).
_SAMPLE_TYPES = {
    np.dtype(np.uint8): (8, 1),
    np.dtype(np.uint16): (16, 1),
    np.dtype(np.int16): (16, 2),
    np.dtype(np.float32): (32, 3),
    np.dtype(np.float64): (64, 3),
}
_RANGE_NAMES = ("dtype", "image")


def _check_layout(name: str, shape: tuple, dtype: np.dtype) -> None:
    if dtype not in _SAMPLE_TYPES:
        raise TypeError(
            f"{name}: dtype {dtype} is not uint8, uint16, int16, float32 or float64 "
            "(native byte order)"
        )
    if len(shape) not in (2, 3):
        raise ValueError(f"{name}: shape {shape} is not (H, W) or (H, W, C)")
    if len(shape) == 3 and shape[2] not in (1, 3, 4):
        raise ValueError(f"{name}: {shape[2]} channels; expected 1, 3 or 4")
    if shape[0] < 1 or shape[1] < 1:
        raise ValueError(f"{name}: a {shape[0]} x {shape[1]} picture has no pixels")
    if max(shape[0], shape[1]) > np.iinfo(np.int32).max:
        raise ValueError(f"{name}: sides beyond 2147483647 pixels")


def _sample_range(dtype: np.dtype, bits: object, in_range: object):
    """The input range the options choose for samples of dtype: (lo, hi), or "image" where the
    picture's own extremes are still to be found. Each option is checked and named when
    wrong."""
    depth, fmt = _SAMPLE_TYPES[np.dtype(dtype)]
    if bits is not None:
        n = _integer("bits", bits)
        if fmt != 1:
            raise ValueError(f"bits: {dtype} samples are not unsigned integers; use in_range")
        if not 1 <= n <= depth:
            raise ValueError(f"bits: {n} is outside 1 to {depth} for {dtype} samples")
        if in_range is not None:
            raise ValueError("in_range: give either bits or in_range, not both")
        return (0.0, float(2**n - 1))
    if in_range is None or (isinstance(in_range, str) and in_range == "dtype"):
        return _core.type_range(depth, fmt)
    if isinstance(in_range, str):
        _name("in_range", in_range, _RANGE_NAMES)
        return "image"
    if isinstance(in_range, (bytes, np.ndarray)) or not hasattr(in_range, "__len__") or len(
        in_range
    ) != 2:
        raise TypeError('in_range: expected (lo, hi), "dtype" or "image"')
    lo, hi = in_range
    for v in (lo, hi):
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
            raise TypeError(f"in_range: expected numbers, got {type(v).__name__}")
    lo, hi = float(lo), float(hi)
    _core.check_range(lo, hi, depth, fmt)  # the engine's rule, named as in_range
    return (lo, hi)


def _resolve_range(view: np.ndarray, sample_range, threads: int):
    """sample_range, with "image" replaced by the range of the picture's own extremes."""
    if sample_range != "image":
        return sample_range
    depth, fmt = _SAMPLE_TYPES[view.dtype]
    return _core.extent_range([_core.measure(view, threads)], depth, fmt)


def _check_grid(shape: tuple, dtype: np.dtype, params: tuple, method, sample_range=None) -> None:
    """Refuses a tile grid that cannot cover a picture of this shape, naming the argument that
    chose it: ``method`` where it forces one tile, else ``tiles``."""
    channels = shape[2] if len(shape) == 3 else 1
    depth, fmt = _SAMPLE_TYPES[np.dtype(dtype)]
    in_range = None if sample_range in (None, "image") else sample_range
    try:
        _core.table_size(shape[1], shape[0], channels, depth, params, fmt, in_range)
    except _core.GridError as e:
        if method in _core.ONE_TILE_METHODS:
            raise ValueError(f"method: {method!r} uses one tile, which {e}") from None
        raise ValueError(f"tiles: ({params[0]}, {params[1]}) {e}") from None


def _image(image: object) -> np.ndarray:
    if not isinstance(image, np.ndarray):
        raise TypeError(f"image: expected a NumPy array, got {type(image).__name__}")
    _check_layout("image", image.shape, image.dtype)
    return image


def _engine_view(a: np.ndarray) -> np.ndarray:
    """a as (H, W, C), the same memory."""
    return a[:, :, np.newaxis] if a.ndim == 2 else a


def _interleaved(a: np.ndarray) -> bool:
    """Whether the engine can work on a's memory as it lies: interleaved pixels, rows apart."""
    h, w, c = a.shape
    s = a.strides
    item = a.itemsize
    return (
        a.flags.aligned
        and (c == 1 or s[2] == item)
        and (w == 1 or s[1] == c * item)
        and (h == 1 or s[0] >= w * c * item)
    )


def _check_out(out, array: np.ndarray, noun: str) -> None:
    """Raises TypeError or ValueError unless out can take a result of array's shape and dtype."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out: expected a NumPy array, got {type(out).__name__}")
    if out.shape != array.shape or out.dtype != array.dtype:
        raise ValueError(
            f"out: {out.dtype} {out.shape} differs from the {noun}'s {array.dtype} {array.shape}"
        )
    if not out.flags.writeable:
        raise ValueError("out: read-only array")


def equalize(
    image: np.ndarray,
    *,
    tiles=None,
    tile_size=None,
    limit: float = LIMIT_RANGE.default,
    channels: str = CHANNEL_MODES[0],
    distribution: str = DISTRIBUTIONS[0],
    alpha: float = ALPHA_RANGE.default,
    method: str | None = None,
    order: str = "rgb",
    threads: int | None = None,
    out: np.ndarray | None = None,
    bits: int | None = None,
    in_range=None,
) -> np.ndarray:
    """Equalizes a picture and returns the result, of the input's shape and dtype.

    image: ``uint8``, ``uint16``, ``int16``, ``float32`` or ``float64`` array shaped (H, W),
        (H, W, 1), (H, W, 3) or (H, W, 4). Any strides are accepted; an array whose pixels are
        not interleaved (a transposed or channel-strided view) is copied once.
    tiles: (columns, rows) of the tile grid, or one integer for both; 1 to 50 each, default 8.
        Pictures that are not whole tiles are equalized as if mirrored at their borders.
    tile_size: instead of ``tiles``, (width, height) of the tiles in pixels, or one integer for
        both, as scikit-image's ``kernel_size`` states them: the grid whose tiles (even sizes
        covering the picture) come nearest, the fewer tiles where two come as near.
    limit: clip fraction from 0.001 (clip every histogram at its average) to 1 (no clipping),
        default 0.01.
    channels: "combined" (one histogram over the colour channels of a tile, default),
        "separate" (one per colour channel), or another mode the engine lists in
        ``CHANNEL_MODES``.
    distribution: target distribution, "uniform" (default), "exponential" or "rayleigh".
    alpha: parameter of the exponential and Rayleigh targets, 0.01 to 1, default 0.4.
    method: None, or a preset that overrides tiles and limit: "clahe" (as given), "ahe" (limit
        1), "clhe" (one tile), "he" (one tile, limit 1).
    order: "rgb" (default) or "bgr" for arrays from OpenCV; only the lightness mode, which
        weighs red, green and blue differently, gives a different result for either order.
    threads: engine threads for this call (1 to 256); None takes the HISTEQ_THREADS
        environment variable or one per core. It applies to this call alone, never to calls on
        other threads; results never depend on it.
    out: array of the same shape and dtype to write the result into (it may be ``image``
        itself, which equalizes in place); returned.
    bits: N for N-bit samples (1 to 16) in ``uint8`` or ``uint16`` arrays: the input range is
        [0, 2**N - 1], and results stay within it (samples above it come out clamped). None
        (the default) as ``read(..., metadata=True).bits`` gives it for a file whose samples
        fill their dtype: ``equalize(p.pixels, bits=p.bits)`` suits any file read.
    in_range: the input range, over which the 256 levels are spread: ``"dtype"`` (the default:
        the integer dtype's full range, [0, 1] for floats), ``(lo, hi)`` (whole numbers within
        the dtype for integers), or ``"image"``, the picture's own finite minimum and maximum.
        Samples outside it count in the end levels and come out clamped to it. Not with
        ``bits``.

    NaN and infinities in float pictures are not counted and come out unchanged. The
    "lightness" mode takes colours of full-range ``uint8`` and ``uint16`` samples only. The GIL
    is released while the engine runs. Raises TypeError or ValueError naming the argument at
    fault, before anything is written.
    """
    image = _image(image)
    tiles = _grid(image.shape, tiles, tile_size, method)
    params = _params(tiles, limit, channels, distribution, alpha, method, order)
    sample_range = _sample_range(image.dtype, bits, in_range)
    _check_grid(image.shape, image.dtype, params, method, sample_range)
    n = _threads(threads)
    view = _engine_view(image)
    if out is not None:
        _check_out(out, image, "image")
    if sample_range == "image":
        measured = view if _interleaved(view) else np.array(view, order="C")
        sample_range = _resolve_range(measured, sample_range, n)
    depth, fmt = _SAMPLE_TYPES[image.dtype]
    # the engine's own checks of the grid and range on this picture, before out is touched
    _core.table_size(view.shape[1], view.shape[0], view.shape[2], depth, params, fmt,
                     sample_range)
    if out is None:
        result = np.array(image, order="C", copy=True)
        _core.equalize(_engine_view(result), params, n, sample_range)
        return result
    target = _engine_view(out)
    if _interleaved(target):
        np.copyto(out, image)
        _core.equalize(target, params, n, sample_range)
    else:
        work = np.array(image, order="C", copy=True)
        _core.equalize(_engine_view(work), params, n, sample_range)
        np.copyto(out, work)
    return out


def tables(
    image: np.ndarray,
    *,
    tiles=None,
    tile_size=None,
    limit: float = LIMIT_RANGE.default,
    channels: str = CHANNEL_MODES[0],
    distribution: str = DISTRIBUTIONS[0],
    alpha: float = ALPHA_RANGE.default,
    method: str | None = None,
    order: str = "rgb",
    threads: int | None = None,
    bits: int | None = None,
    in_range=None,
) -> TileTables:
    """The counts, clipped counts and mappings ``equalize`` would use, for plotting.

    Takes the options of ``equalize`` (``tiles`` or ``tile_size``). Each array is shaped (tiles_y, tiles_x, histograms,
    levels), the counts ``int64`` (a tile may have more samples than ``int32`` holds), the
    mappings ``int32``: tile (row, column) of the grid, histogram 0 (channels counted
    together) or one per colour channel in the array's order, 256 levels spread evenly over
    the input range [lo, hi]: a sample counts at the nearest. Mappings m give 0..hi - lo for
    integer samples, whose output is lo + m (0..255 for full-range 8-bit, 0..65535 for 16-bit
    pictures), and 0..65535 for floats, whose output is lo + (hi - lo) m / 65535; samples
    between two levels are mapped linearly between them. The picture is not changed.
    """
    image = _image(image)
    tiles = _grid(image.shape, tiles, tile_size, method)
    params = _params(tiles, limit, channels, distribution, alpha, method, order)
    sample_range = _sample_range(image.dtype, bits, in_range)
    _check_grid(image.shape, image.dtype, params, method, sample_range)
    n = _threads(threads)
    view = _engine_view(image)
    if not _interleaved(view):
        view = np.array(view, order="C")  # a new array is aligned too
    sample_range = _resolve_range(view, sample_range, n)
    return TileTables(*_core.tables(view, params, n, sample_range))


def limit_from(
    library: str,
    limit: float,
    *,
    shape: tuple,
    tiles=None,
    tile_size=None,
    channels: str = CHANNEL_MODES[0],
) -> float:
    """The ``limit`` that gives another library's clip limit on the tiles of a picture.

    library: "opencv" (``clipLimit`` of ``cv2.createCLAHE``: each level at most ``limit``
        times the tile's average count; 0 or less does not clip), "skimage" (``clip_limit`` of
        ``skimage.exposure.equalize_adapthist``: each level at most the share ``limit`` of the
        tile's samples; 0 and 1 do not clip) or "matlab" (``ClipLimit`` of ``adapthisteq``, 0
        to 1, the scale of ``limit``).
    limit: the library's value.
    shape: the picture's shape, (H, W) or (H, W, C), as ``image.shape`` gives it.
    tiles, tile_size, channels: as they will be passed to ``equalize``; counts are of those
        tiles (three samples a pixel where the combined mode pools the colour channels).
    Returns a number within ``LIMIT_RANGE`` for ``equalize(..., limit=...)`` with the same
    tiles and channels: 1 for a limit that never clips. Raises ValueError naming the library's
    argument where no limit of ours gives it (below the lowest, 0.001: an OpenCV limit under
    about 1.26, a scikit-image one under about 0.005), with the lowest that fits the picture.
    """
    library = _name("library", library, LIBRARIES)
    if isinstance(limit, (bool, np.bool_)) or not isinstance(limit, numbers.Real):
        raise TypeError(f"limit: expected a number, got {type(limit).__name__}")
    if isinstance(shape, (str, bytes)) or not hasattr(shape, "__len__"):
        raise TypeError("shape: expected (H, W) or (H, W, C)")
    shape = tuple(_integer("shape", v) for v in shape)
    _check_layout("shape", shape, np.dtype(np.uint8))
    params = _params(_grid(shape, tiles, tile_size), LIMIT_RANGE.default, channels,
                     DISTRIBUTIONS[0], ALPHA_RANGE.default, None, ORDERS[0])
    _check_grid(shape, np.uint8, params, None)
    channel_count = shape[2] if len(shape) == 3 else 1
    try:
        return _core.limit_from(library, float(limit), shape[1], shape[0], channel_count, params)
    except ValueError as e:
        raise ValueError(f"limit: {e}") from None


class VolumeTables(NamedTuple):
    """The histograms of every tile of a volume, each shaped (tiles_z, tiles_y, tiles_x, levels):
    counts and clipped counts ``int64``, mappings ``int32``; levels as in ``TileTables``."""

    counts: np.ndarray  #: voxels of each level, mirrored margins included
    clipped: np.ndarray  #: after clipping at the limit and spreading the excess
    mappings: np.ndarray  #: output level of each input level


def _volume_tiles(value: object) -> tuple[int, int, int]:
    triple = (value,) * 3 if isinstance(value, numbers.Integral) else value
    if isinstance(triple, (str, bytes)) or not hasattr(triple, "__len__") or len(triple) != 3:
        raise TypeError("tiles: expected (x, y, z) tiles or one integer for all three")
    out = tuple(_integer("tiles", v) for v in triple)
    for v in out:
        if not TILE_RANGE.min <= v <= TILE_RANGE.max:
            raise ValueError(f"tiles: {v} is outside {TILE_RANGE.min} to {TILE_RANGE.max}")
    return out  # type: ignore[return-value]


def _volume_params(tiles, limit, distribution, alpha) -> tuple:
    """The engine's volume parameters from the keyword options, each checked and named."""
    return (
        *_volume_tiles(tiles),
        _real("limit", limit, LIMIT_RANGE),
        DISTRIBUTIONS.index(_name("distribution", distribution, DISTRIBUTIONS)),
        _real("alpha", alpha, ALPHA_RANGE),
    )


def _check_volume(name: str, shape: tuple, dtype: np.dtype, params: tuple, bits=None,
                  in_range=None):
    """Refuses what is not a (Z, Y, X) volume of a sample type the engine takes, a range that
    does not suit it, and tiles that do not fit it, naming the argument; returns the input range
    as _sample_range gives it."""
    if dtype not in _SAMPLE_TYPES:
        raise TypeError(
            f"{name}: dtype {dtype} is not uint8, uint16, int16, float32 or float64 "
            "(native byte order)"
        )
    if len(shape) != 3:
        raise ValueError(f"{name}: shape {shape} is not (Z, Y, X); a volume has three axes")
    if min(shape) < 1:
        raise ValueError(f"{name}: a {shape[0]} x {shape[1]} x {shape[2]} volume has no voxels")
    if max(shape) > np.iinfo(np.int32).max:
        raise ValueError(f"{name}: sides beyond 2147483647 voxels")
    sample_range = _sample_range(dtype, bits, in_range)
    depth, fmt = _SAMPLE_TYPES[np.dtype(dtype)]
    given = None if sample_range == "image" else sample_range
    try:
        _core.volume_table_size(shape[2], shape[1], shape[0], depth, params, fmt, given)
    except _core.GridError as e:
        raise ValueError(f"tiles: {params[:3]} {e}") from None
    return sample_range


def _volume_call(volume, tiles, limit, distribution, alpha, threads, bits, in_range):
    """The engine's parameters, thread count and input range for a volume function's
    arguments, each checked and named when wrong ("image" left for _resolve_volume_range)."""
    if not isinstance(volume, np.ndarray):
        raise TypeError(f"volume: expected a NumPy array, got {type(volume).__name__}")
    params = _volume_params(tiles, limit, distribution, alpha)
    sample_range = _check_volume("volume", volume.shape, volume.dtype, params, bits, in_range)
    return params, _threads(threads), sample_range


def _resolve_volume_range(volume: np.ndarray, sample_range, threads: int):
    """sample_range, with "image" replaced by the range of the volume's own extremes."""
    if sample_range != "image":
        return sample_range
    depth, fmt = _SAMPLE_TYPES[volume.dtype]
    if not _contiguous_rows(volume):
        volume = np.array(volume, order="C")
    return _core.extent_range([_core.measure_volume(volume, threads)], depth, fmt)


def _contiguous_rows(a: np.ndarray) -> bool:
    """Whether the engine can work on a volume's memory as it lies: rows of adjacent samples."""
    s, h, w = a.shape
    item = a.itemsize
    row = w * item
    stride = a.strides[1] if h > 1 else row
    return (
        a.flags.aligned
        and (w == 1 or a.strides[2] == item)
        and stride >= row
        and (s == 1 or a.strides[0] >= (h - 1) * stride + row)
    )


def equalize_volume(
    volume: np.ndarray,
    *,
    tiles=_DEFAULT_VOLUME_TILES,
    limit: float = LIMIT_RANGE.default,
    distribution: str = DISTRIBUTIONS[0],
    alpha: float = ALPHA_RANGE.default,
    threads: int | None = None,
    out: np.ndarray | None = None,
    bits: int | None = None,
    in_range=None,
) -> np.ndarray:
    """Equalizes a volume in three dimensions and returns the result, of its shape and dtype.

    volume: ``uint8``, ``uint16``, ``int16``, ``float32`` or ``float64`` array shaped (Z, Y,
        X): slices of rows, one channel. A 2-D or 4-D array is refused (a (Z, Y, 3) array is a
        volume here, never a colour picture). Any strides are accepted; one whose rows are not
        contiguous is copied once.
    tiles: (x, y, z) tiles along the columns, rows and slices, or one integer for all three;
        1 to 50 each and at most the volume's extent on that axis, default 8. Volumes that are
        not whole tiles are equalized as if mirrored at their six faces.
    limit, distribution, alpha, threads: as for ``equalize``.
    out: array of the same shape and dtype to write the result into (it may be ``volume``
        itself); returned.
    bits, in_range: the input range, as for ``equalize`` (``"image"``: the volume's own finite
        minimum and maximum). NaN and infinities are not counted and come out unchanged.

    Each tile's histogram is clipped and mapped as a picture's, and every voxel blended
    trilinearly from its eight nearest tiles, so there are no steps between slices. With one
    tile along Z, a stack of one picture repeated gives every slice that picture's
    ``equalize`` result (byte for byte without clipping). The GIL is released while the engine
    runs. Raises TypeError or ValueError naming the argument at fault, before anything is
    written.
    """
    params, n, sample_range = _volume_call(
        volume, tiles, limit, distribution, alpha, threads, bits, in_range
    )
    if out is not None:
        _check_out(out, volume, "volume")
    sample_range = _resolve_volume_range(volume, sample_range, n)
    if out is None:
        result = np.array(volume, order="C", copy=True)
        _core.equalize_volume(result, params, n, sample_range)
        return result
    if _contiguous_rows(out):
        np.copyto(out, volume)
        _core.equalize_volume(out, params, n, sample_range)
    else:
        work = np.array(volume, order="C", copy=True)
        _core.equalize_volume(work, params, n, sample_range)
        np.copyto(out, work)
    return out


def tables_volume(
    volume: np.ndarray,
    *,
    tiles=_DEFAULT_VOLUME_TILES,
    limit: float = LIMIT_RANGE.default,
    distribution: str = DISTRIBUTIONS[0],
    alpha: float = ALPHA_RANGE.default,
    threads: int | None = None,
    bits: int | None = None,
    in_range=None,
) -> VolumeTables:
    """The counts, clipped counts and mappings ``equalize_volume`` would use, for inspection:
    each shaped (tiles_z, tiles_y, tiles_x, 256). Takes its options; the volume is not changed.
    """
    params, n, sample_range = _volume_call(
        volume, tiles, limit, distribution, alpha, threads, bits, in_range
    )
    if not _contiguous_rows(volume):
        volume = np.array(volume, order="C")
    sample_range = _resolve_volume_range(volume, sample_range, n)
    return VolumeTables(*_core.tables_volume(volume, params, n, sample_range))


class _PictureFields(NamedTuple):
    pixels: np.ndarray  #: as ``read`` returns them, upright
    icc: bytes | None  #: the ICC profile, or None
    exif: bytes | None  #: the EXIF data as a TIFF structure (orientation 1), or None


class Picture(_PictureFields):
    """A picture file's pixels and metadata, as ``read(path, metadata=True)`` gives them:
    ``pixels, icc, exif = picture`` as always, and ``picture.bits``, the significant bits of
    unsigned samples lying in 0 to 2**bits - 1, or None when they fill their dtype
    (``equalize(p.pixels, bits=p.bits)`` and ``write(..., bits=p.bits)`` take it). The bits are
    an attribute beside the three fields so that code unpacking three values keeps working."""

    bits: int | None = None

    def __new__(cls, pixels, icc=None, exif=None, bits=None):
        self = super().__new__(cls, pixels, icc, exif)
        self.bits = bits
        return self

    def __repr__(self) -> str:
        return f"{super().__repr__()[:-1]}, bits={self.bits!r})"

    def _replace(self, **changes):
        bits = changes.pop("bits", self.bits)
        return Picture(*super()._replace(**changes), bits=bits)


def _path(value: object, name: str = "path") -> str:
    """A path given as str, bytes or os.PathLike, as text for messages; os.fsencode gives back
    the file's name as the system has it."""
    try:
        return os.fsdecode(os.fspath(value))
    except TypeError:
        kind = type(value).__name__
        raise TypeError(f"{name}: expected a str, bytes or os.PathLike, got {kind}") from None


def _metadata(name: str, value: object) -> bytes:
    if value is None:
        return b""
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name}: expected bytes or None, got {type(value).__name__}")
    return bytes(value)


# EXIF data starts with a TIFF header; files' APP1 segments put "Exif\0\0" before it.
_TIFF_HEADERS = (b"II*\0", b"MM\0*")
_EXIF_PREFIX = b"Exif\0\0"


def _exif(value: object) -> bytes:
    exif = _metadata("exif", value)
    if exif.startswith(_EXIF_PREFIX):
        exif = exif[len(_EXIF_PREFIX) :]
    if exif and not exif.startswith(_TIFF_HEADERS):
        raise ValueError("exif: expected a TIFF structure (starting II*\\0 or MM\\0*)")
    return exif


def read(path: str | bytes | os.PathLike, *, metadata: bool = False) -> np.ndarray | Picture:
    """Reads a picture file (BMP, JPEG, PNG, PPM/PGM, TIFF, WebP or GIF) into a new array.

    Returns ``uint8`` or ``uint16`` (16-bit PNG, PPM/PGM and TIFF) samples, ``int16``,
    ``float32`` or ``float64`` for TIFF files of those types, shaped (H, W) for grey pictures,
    (H, W, 3) for colour (RGB) and (H, W, 4) for colour with alpha (RGBA), turned upright by the
    file's EXIF orientation. Samples of fewer significant bits N than their type (a PNG's sBIT,
    a PGM/PPM maximum of 2**N - 1, a TIFF's MaxSampleValue) are given in 0 to 2**N - 1, as they
    were before the file scaled them up.
    metadata: True returns a ``Picture`` of the pixels, the ICC profile and the EXIF data (each
        None when the file has none) and the significant bits N (None when the samples fill
        their type), to hand to ``equalize`` and ``write``. The EXIF data is the TIFF structure
        that JPEG files hold after "Exif\\0\\0", its orientation set to 1 as the pixels are
        upright (as the ``histeq`` tool keeps it).
    Raises FileNotFoundError for a missing file and OSError naming the file for one that cannot
    be read or decoded (or does not fit in memory).
    """
    p = _path(path)
    if not isinstance(metadata, bool):
        raise TypeError(f"metadata: expected True or False, got {type(metadata).__name__}")
    try:
        pixels, icc, exif, bits = _core.read(os.fsencode(p))
    except OSError as e:
        if not os.path.lexists(p):
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), p) from None
        raise OSError(f"cannot read {p}: {e}") from None
    return Picture(pixels, icc or None, exif or None, bits or None) if metadata else pixels


def write(
    path: str | bytes | os.PathLike,
    image: np.ndarray,
    *,
    icc: bytes | None = None,
    exif: bytes | None = None,
    bits: int | None = None,
) -> None:
    """Writes an array as a picture file whose type the extension names.

    path: .png, .bmp, .jpg/.jpeg (quality 95), .ppm/.pnm, .tif/.tiff or .webp, any case. The
        file is written to a temporary file beside it and renamed into place, so a failure
        leaves any existing file untouched and no partial one.
    image: as for ``equalize``, RGB/RGBA order. A format that cannot hold the picture's form
        (JPEG and BMP have no 16-bit samples, JPEG has no alpha, only TIFF holds int16, float32
        and float64) gets the nearest one it holds, the dtype's range (floats 0 to 1) mapped
        linearly onto its samples, with a UserWarning saying what was lost.
    icc: an ICC profile to store, as ``read(..., metadata=True)`` gives it; None for none.
    exif: EXIF data to store, a TIFF structure (with or without the "Exif\\0\\0" before it),
        written as given: its orientation should be 1 for pixels that are upright.
    PNG, JPEG, TIFF and WebP store both; BMP and PPM neither.
    bits: N for samples of N significant bits in ``uint8`` or ``uint16`` arrays, lying in 0 to
        2**N - 1 (as ``read(..., metadata=True).bits`` gives them): PNG states them in sBIT
        (scaling the samples up to the file's depth), PGM/PPM in its maximum and TIFF in
        MaxSampleValue; other formats map 0 to 2**N - 1 onto their samples. Colour samples above
        2**N - 1 are written as 2**N - 1, with a UserWarning counting them. None, the default:
        the samples fill their dtype.
    Raises TypeError or ValueError for a bad argument, OSError naming the file when it cannot be
    written.
    """
    p = _path(path)
    view = _engine_view(_image(image))
    icc_bytes, exif_bytes = _metadata("icc", icc), _exif(exif)
    n = 0
    if bits is not None:
        lo, hi = _sample_range(view.dtype, bits, None)
        n = _integer("bits", bits)
        colours = view[:, :, :3] if view.shape[2] == 4 else view  # alpha fills the dtype
        above = int(np.count_nonzero(colours > hi))
        if above:
            warnings.warn(
                f"{p}: {above} {'sample' if above == 1 else 'samples'} above {int(hi)} "
                f"({n} significant bits) written as {int(hi)}",
                UserWarning,
                stacklevel=2,
            )
    if not _interleaved(view):
        view = np.array(view, order="C")
    try:
        lost = _core.write(os.fsencode(p), view, icc_bytes, exif_bytes, n)
    except OSError as e:
        raise OSError(f"cannot write {p}: {e}") from None
    if lost:
        warnings.warn(f"{p}: {lost}", UserWarning, stacklevel=2)


def set_max_pixels(pixels: int | None) -> None:
    """Refuses pictures of more than ``pixels`` pixels (width x height) in ``read`` and
    ``histeq.dask.equalize_files``, with OSError before any memory is allocated for them, against
    files that declare huge sizes; ``None``, the default, leaves only the memory available.

    The ceiling is the process's, shared by its threads; Dask workers in other processes take
    their own (``client.run(histeq.set_max_pixels, pixels)``).
    """
    if pixels is not None:
        pixels = _integer("pixels", pixels)
        if pixels < 1:
            raise ValueError(f"pixels: expected at least 1 or None, got {pixels}")
    _core.set_max_pixels(pixels or 0)


def max_pixels() -> int | None:
    """The ceiling ``set_max_pixels`` set, or None."""
    return _core.max_pixels() or None


def __getattr__(name: str):
    # histeq.dask on first use, so that importing histeq does not import Dask.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module 'histeq' has no attribute {name!r}")
