import os
from typing import Literal, NamedTuple, Sequence, Union

import dask.array as da

_Channels = Literal["combined", "separate", "value", "lightness"]
_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

def equalize(
    array: da.Array,
    *,
    tiles: Union[int, Sequence[int], None] = None,
    tile_size: Union[int, Sequence[int], None] = None,
    limit: float = 0.01,
    channels: _Channels = "combined",
    distribution: Literal["uniform", "exponential", "rayleigh"] = "uniform",
    alpha: float = 0.4,
    method: Literal["clahe", "ahe", "clhe", "he"] | None = None,
    order: Literal["rgb", "bgr"] = "rgb",
    threads: int | None = None,
    bits: int | None = None,
    in_range: Union[Literal["dtype", "image"], tuple[float, float]] | None = None,
) -> da.Array: ...

def equalize_volume(
    array: da.Array,
    *,
    tiles: Union[int, Sequence[int]] = (8, 8, 8),
    limit: float = 0.01,
    distribution: Literal["uniform", "exponential", "rayleigh"] = "uniform",
    alpha: float = 0.4,
    threads: int | None = None,
    bits: int | None = None,
    in_range: Union[Literal["dtype", "image"], tuple[float, float]] | None = None,
) -> da.Array: ...

class IncompatibleWorkerError(RuntimeError): ...

class FileResult(NamedTuple):
    path: str
    result: str
    error: str | None
    note: str | None

def equalize_files(
    paths: Sequence[_Path],
    out_dir: _Path,
    *,
    tiles: Union[int, Sequence[int]] = (8, 8),
    limit: float = 0.01,
    channels: _Channels = "combined",
    distribution: Literal["uniform", "exponential", "rayleigh"] = "uniform",
    alpha: float = 0.4,
    method: Literal["clahe", "ahe", "clhe", "he"] | None = None,
    threads: int | None = None,
) -> list[FileResult]: ...
