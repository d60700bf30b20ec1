import os
from typing import Literal, NamedTuple, Sequence, Union, overload

import numpy as np
import numpy.typing as npt

from . import dask as dask

_Image = npt.NDArray[Union[np.uint8, np.uint16]]
_Samples = npt.NDArray[Union[np.uint8, np.uint16, np.int16, np.float32, np.float64]]
_InRange = Union[Literal["dtype", "image"], tuple[float, float]]
_Tiles = Union[int, Sequence[int]]
_Channels = Literal["combined", "separate", "value", "lightness"]
_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

class Range(NamedTuple):
    min: float
    max: float
    default: float

__version__: str
TILE_RANGE: Range
LIMIT_RANGE: Range
ALPHA_RANGE: Range
CHANNEL_MODES: tuple[str, ...]
DISTRIBUTIONS: tuple[str, ...]
METHODS: tuple[str, ...]
ORDERS: tuple[str, ...]
LIBRARIES: tuple[str, ...]

class _PictureFields(NamedTuple):
    pixels: _Image
    icc: bytes | None
    exif: bytes | None

class Picture(_PictureFields):
    bits: int | None
    def __new__(
        cls,
        pixels: _Image,
        icc: bytes | None = ...,
        exif: bytes | None = ...,
        bits: int | None = ...,
    ) -> Picture: ...

class TileTables(NamedTuple):
    counts: npt.NDArray[np.int64]
    clipped: npt.NDArray[np.int64]
    mappings: npt.NDArray[np.int32]

def equalize(
    image: _Samples,
    *,
    tiles: _Tiles | None = None,
    tile_size: _Tiles | None = None,
    limit: float = 0.01,
    channels: _Channels = "combined",
    distribution: Literal["uniform", "exponential", "rayleigh"] = "uniform",
    alpha: float = 0.4,
    method: Literal["clahe", "ahe", "clhe", "he"] | None = None,
    order: Literal["rgb", "bgr"] = "rgb",
    threads: int | None = None,
    out: _Samples | None = None,
    bits: int | None = None,
    in_range: _InRange | None = None,
) -> _Samples: ...
def tables(
    image: _Samples,
    *,
    tiles: _Tiles | None = None,
    tile_size: _Tiles | None = None,
    limit: float = 0.01,
    channels: _Channels = "combined",
    distribution: Literal["uniform", "exponential", "rayleigh"] = "uniform",
    alpha: float = 0.4,
    method: Literal["clahe", "ahe", "clhe", "he"] | None = None,
    order: Literal["rgb", "bgr"] = "rgb",
    threads: int | None = None,
    bits: int | None = None,
    in_range: _InRange | None = None,
) -> TileTables: ...
def limit_from(
    library: Literal["opencv", "skimage", "matlab"],
    limit: float,
    *,
    shape: Sequence[int],
    tiles: _Tiles | None = None,
    tile_size: _Tiles | None = None,
    channels: _Channels = "combined",
) -> float: ...
class VolumeTables(NamedTuple):
    counts: npt.NDArray[np.int64]
    clipped: npt.NDArray[np.int64]
    mappings: npt.NDArray[np.int32]

def equalize_volume(
    volume: _Image,
    *,
    tiles: _Tiles = (8, 8, 8),
    limit: float = 0.01,
    distribution: Literal["uniform", "exponential", "rayleigh"] = "uniform",
    alpha: float = 0.4,
    threads: int | None = None,
    out: _Image | None = None,
    bits: int | None = None,
    in_range: _InRange | None = None,
) -> _Image: ...
def tables_volume(
    volume: _Image,
    *,
    tiles: _Tiles = (8, 8, 8),
    limit: float = 0.01,
    distribution: Literal["uniform", "exponential", "rayleigh"] = "uniform",
    alpha: float = 0.4,
    threads: int | None = None,
    bits: int | None = None,
    in_range: _InRange | None = None,
) -> VolumeTables: ...
@overload
def read(path: _Path, *, metadata: Literal[False] = False) -> _Image: ...
@overload
def read(path: _Path, *, metadata: Literal[True]) -> Picture: ...
@overload
def read(path: _Path, *, metadata: bool) -> _Image | Picture: ...
def write(
    path: _Path,
    image: _Image,
    *,
    icc: bytes | bytearray | memoryview | None = None,
    exif: bytes | bytearray | memoryview | None = None,
    bits: int | None = None,
) -> None: ...
def set_max_pixels(pixels: int | None) -> None: ...
def max_pixels() -> int | None: ...
