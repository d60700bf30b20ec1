from typing import Literal, Sequence, Union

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
