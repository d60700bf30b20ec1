import os
from typing import Literal, NamedTuple, Sequence, Union

import numpy as np
import numpy.typing as npt

from . import dask as dask

_Image = npt.NDArray[Union[np.uint8, np.uint16]]
_Tiles = Union[int, Sequence[int]]

class Range(NamedTuple):
    min: float
    max: float
    default: float

TILE_RANGE: Range
LIMIT_RANGE: Range
ALPHA_RANGE: Range
CHANNEL_MODES: tuple[str, ...]
DISTRIBUTIONS: tuple[str, ...]
METHODS: tuple[str, ...]
ORDERS: tuple[str, ...]

class TileTables(NamedTuple):
    counts: npt.NDArray[np.int64]
    clipped: npt.NDArray[np.int64]
    mappings: npt.NDArray[np.int32]

def equalize(
    image: _Image,
    *,
    tiles: _Tiles = (8, 8),
    limit: float = 0.01,
    channels: str = "combined",
    distribution: Literal["uniform", "exponential", "rayleigh"] = "uniform",
    alpha: float = 0.4,
    method: Literal["clahe", "ahe", "clhe", "he"] | None = None,
    order: Literal["rgb", "bgr"] = "rgb",
    threads: int | None = None,
    out: _Image | None = None,
) -> _Image: ...
def tables(
    image: _Image,
    *,
    tiles: _Tiles = (8, 8),
    limit: float = 0.01,
    channels: str = "combined",
    distribution: Literal["uniform", "exponential", "rayleigh"] = "uniform",
    alpha: float = 0.4,
    method: Literal["clahe", "ahe", "clhe", "he"] | None = None,
    order: Literal["rgb", "bgr"] = "rgb",
    threads: int | None = None,
) -> TileTables: ...
def read(path: str | os.PathLike[str]) -> _Image: ...
def write(path: str | os.PathLike[str], image: _Image) -> None: ...
