"""Exact equalization of Dask arrays, chunk by chunk, on any Dask scheduler.

Stage one counts every chunk into the tile histograms of the whole picture (a chunk on the
picture's edge also counts its mirror images in the border extension), and Dask's tree
reduction sums the counts; the tables are made once from the sum. Stage two interpolates every
chunk with those tables. No chunk needs another's pixels and the chunks do not overlap, yet the
result is byte for byte that of ``histeq.equalize`` on the whole array.
"""

from __future__ import annotations

import numpy as np

import dask
import dask.array as da

from . import (
    ALPHA_RANGE,
    CHANNEL_MODES,
    DISTRIBUTIONS,
    LIMIT_RANGE,
    _DEFAULT_TILES,
    _check_layout,
    _core,
    _engine_view,
    _interleaved,
    _params,
    _threads,
)

__all__ = ["equalize"]

# Chunks' counts are added this many at a time, level by level up the tree.
_SPLIT_EVERY = 8


def _region(block: np.ndarray) -> np.ndarray:
    block = np.asarray(block)
    return block if _interleaved(block) else np.array(block, order="C")  # aligned too


def _count_block(block, *, width, height, params, threads, block_info=None):
    (y0, _), (x0, _), _ = block_info[0]["array-location"]
    counts = _core.count(_region(block), x0, y0, width, height, params, threads)
    return counts.reshape(1, 1, -1)


def _interpolate_block(block, tables, *, threads, block_info=None):
    (y0, _), (x0, _), _ = block_info[0]["array-location"]
    # Blocks may be shared with other tasks: the result is always a new array.
    out = np.array(block, order="C", copy=True)
    _core.interpolate(tables, out, x0, y0, threads)
    return out


def equalize(
    array: da.Array,
    *,
    tiles=_DEFAULT_TILES,
    limit: float = LIMIT_RANGE.default,
    channels: str = CHANNEL_MODES[0],
    distribution: str = DISTRIBUTIONS[0],
    alpha: float = ALPHA_RANGE.default,
    method: str | None = None,
    order: str = "rgb",
    threads: int | None = None,
) -> da.Array:
    """Equalizes a Dask array exactly as ``histeq.equalize`` equalizes the whole array.

    array: ``dask.array.Array`` of ``uint8`` or ``uint16`` shaped (H, W) or (H, W, C) with
        C = 1, 3 or 4, any chunking along H and W (the channels are gathered into one chunk).
    The options are those of ``histeq.equalize`` (without ``out``); ``threads`` applies to
    the engine inside each task.

    Stage one, counting, runs when this is called, on the scheduler Dask would use for
    ``compute()`` (a ``distributed.Client`` when one is active); the chunks are read once for
    it and let go. The returned array is lazy: computing it reads each chunk again and
    interpolates it, so no worker ever holds more than the chunks it is working on.
    Raises TypeError or ValueError naming the argument at fault before any work.
    """
    if not isinstance(array, da.Array):
        raise TypeError(f"array: expected a dask.array.Array, got {type(array).__name__}")
    if any(np.isnan(s) for s in array.shape):
        raise ValueError("array: unknown chunk sizes; call compute_chunk_sizes() first")
    _check_layout("array", array.shape, array.dtype)
    params = _params(tiles, limit, channels, distribution, alpha, method, order)
    n = _threads(threads)

    x = _engine_view(array).rechunk({2: -1})
    height, width, colours = (int(s) for s in x.shape)
    depth = 8 * x.dtype.itemsize
    size = _core.table_size(width, height, colours, depth, params)  # checks the grid fits the picture

    # stage one: counts per chunk, summed by Dask's tree reduction
    ny, nx = len(x.chunks[0]), len(x.chunks[1])
    per_chunk = x.map_blocks(
        _count_block,
        width=width,
        height=height,
        params=params,
        threads=n,
        chunks=((1,) * ny, (1,) * nx, (size,)),
        dtype=np.int32,
        meta=np.empty((0, 0, 0), np.int32),
    )
    total = per_chunk.sum(axis=(0, 1), dtype=np.int32, split_every=_SPLIT_EVERY).compute()
    tables = _core.make_tables(total, width, height, colours, depth, params)

    # stage two: every chunk from the one set of tables, shipped to each worker once
    result = x.map_blocks(
        _interpolate_block,
        dask.delayed(tables, pure=False),
        threads=n,
        dtype=x.dtype,
        meta=np.empty((0, 0, 0), x.dtype),
    )
    return result[:, :, 0] if array.ndim == 2 else result
