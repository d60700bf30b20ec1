import os
from typing import Literal, NamedTuple, Sequence, Union

import dask.array as da

def equalize(
    array: da.Array,
    *,
    tiles: Union[int, Sequence[int]] = (8, 8),
    limit: float = 0.01,
    channels: str = "combined",
    distribution: Literal["uniform", "exponential", "rayleigh"] = "uniform",
    alpha: float = 0.4,
    method: Literal["clahe", "ahe", "clhe", "he"] | None = None,
    order: Literal["rgb", "bgr"] = "rgb",
    threads: int | None = None,
) -> da.Array: ...

class FileResult(NamedTuple):
    path: str
    result: str
    error: str | None
    note: str | None

def equalize_files(
    paths: Sequence[str | os.PathLike[str]],
    out_dir: str | os.PathLike[str],
    *,
    tiles: Union[int, Sequence[int]] = (8, 8),
    limit: float = 0.01,
    channels: str = "combined",
    distribution: Literal["uniform", "exponential", "rayleigh"] = "uniform",
    alpha: float = 0.4,
    method: Literal["clahe", "ahe", "clhe", "he"] | None = None,
    threads: int | None = None,
) -> list[FileResult]: ...
