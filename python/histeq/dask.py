"""Exact equalization of Dask arrays, chunk by chunk, and of picture files, on any Dask scheduler.

Stage one counts every chunk into the histograms of the tiles it reaches (a chunk on the
picture's edge also counts its mirror images in the border extension, which may reach tiles far
from it), and a tree of tasks adds the counts of neighbouring chunks up into ever larger
rectangles of tiles, the last one the whole grid. They travel between workers in the engine's
serialized form, which carries the picture, the parameters they were made for and the tiles
they hold, and is checked wherever it is read. The tables are made once from the sum. Stage two
interpolates every chunk with those tables. No chunk needs another's pixels and the chunks do
not overlap, yet the result is byte for byte that of ``histeq.equalize`` on the whole array.

On a ``distributed`` cluster every worker must import this version of histeq; a worker that
cannot is named by ``IncompatibleWorkerError`` before any work is sent to it, rather than failing
every task it is given while the client waits.
"""

from __future__ import annotations

import os
import sys
import weakref
from typing import NamedTuple, Sequence

import numpy as np

import dask
import dask.array as da
import dask.bag as db

from . import (
    ALPHA_RANGE,
    CHANNEL_MODES,
    DISTRIBUTIONS,
    LIMIT_RANGE,
    _DEFAULT_TILES,
    _SAMPLE_TYPES,
    _DEFAULT_VOLUME_TILES,
    _check_grid,
    _check_layout,
    _check_volume,
    _contiguous_rows,
    _core,
    _grid,
    _engine_view,
    _interleaved,
    _params,
    _path,
    _sample_range,
    _threads,
    _volume_params,
    __version__ as _VERSION,
)

__all__ = [
    "equalize",
    "equalize_volume",
    "equalize_files",
    "FileResult",
    "IncompatibleWorkerError",
]

# Each task of the tree adds the counts of a block of up to _ADD_BLOCK x _ADD_BLOCK neighbouring
# parts of the level below (chunks' counts at first), or of up to _ADD_BLOCK ** 2 in a row once
# the parts form one row or column: at most 9 at a time, the rectangle of tiles of each sum kept
# as small as the chunks under it allow.
_ADD_BLOCK = 3


class IncompatibleWorkerError(RuntimeError):
    """A worker of the active ``distributed.Client`` cannot import histeq, or imports another
    version of it. The message names each such worker, its interpreter and what failed, and how
    to start workers that can. A RuntimeError: the cluster, not this process, lacks the package.
    """


# The workers of each client found able to run this histeq, so that a worker is probed once.
_checked_workers: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()


def _probe():
    # Defined inside a function, cloudpickle sends it by value: unpickling it on a worker needs
    # nothing of histeq's, so a worker without histeq still answers.
    def probe():
        import sys

        try:
            import histeq.dask
        except Exception as e:
            return sys.executable, None, f"{type(e).__name__}: {e}"
        return sys.executable, histeq.__version__, None

    return probe


def _check_workers(scheduler) -> None:
    """Raises IncompatibleWorkerError when scheduler, as dask.base.get_scheduler gives it, is a
    distributed Client's and one of its workers cannot run this histeq's tasks."""
    distributed = sys.modules.get("distributed")  # no Client exists unless it was imported
    client = getattr(scheduler, "__self__", None)
    if distributed is None or not isinstance(client, distributed.Client):
        return
    checked = _checked_workers.setdefault(client, set())
    new = [w for w in client.scheduler_info()["workers"] if w not in checked]
    if not new:
        return
    faults = []
    for worker, answer in client.run(_probe(), workers=new, on_error="return").items():
        if isinstance(answer, OSError):
            continue  # gone since the scheduler listed it; probed again should it come back
        if isinstance(answer, Exception):
            faults.append(f"{worker}: cannot run the check: {type(answer).__name__}: {answer}")
            continue
        executable, version, error = answer
        if error is not None:
            faults.append(f"{worker} ({executable}): cannot import histeq.dask: {error}")
        elif version != _VERSION:
            faults.append(f"{worker} ({executable}): has histeq {version}, the client {_VERSION}")
        else:
            checked.add(worker)
    if faults:
        address = client.scheduler.address
        raise IncompatibleWorkerError(
            f"histeq.dask: {len(faults)} worker(s) of the scheduler at {address} cannot run histeq "
            f"{_VERSION}:\n  " + "\n  ".join(faults) + "\nStart every worker with an "
            "interpreter and environment that import this histeq, e.g. this process's: "
            f"{sys.executable} -m distributed.cli.dask_worker {address}"
        )


def _region(block: np.ndarray) -> np.ndarray:
    block = np.asarray(block)
    return block if _interleaved(block) else np.array(block, order="C")  # aligned too


def _count_block(block, x0, y0, *, width, height, params, threads, in_range) -> bytes:
    return _core.count(_region(block), x0, y0, width, height, params, threads, in_range)


def _measure_block(block, *, threads):
    return _core.measure(_region(block), threads)


def _merge_extents(parts: list):
    # each part a chunk's (lo, hi), or None where it has no finite sample
    found = [p for p in parts if p is not None]
    if not found:
        return None
    return (min(lo for lo, _ in found), max(hi for _, hi in found))


def _add_counts(parts: list) -> bytes:
    # a function of this module, as the engine's own cannot be pickled for a worker
    return _core.add_counts(parts)


def _interpolate_block(block, tables, *, threads, block_info=None):
    (y0, _), (x0, _), _ = block_info[0]["array-location"]
    # Blocks may be shared with other tasks: the result is always a new array.
    out = np.array(block, order="C", copy=True)
    if out.size:
        _core.interpolate(tables, out, x0, y0, threads)
    return out


def _tree(parts: list, combine) -> dask.delayed:
    """A grid of delayed parts (None where a chunk holds no pixels) combined block by block of
    neighbours, level by level, by the delayed function combine of a list."""
    while len(parts) > 1 or len(parts[0]) > 1:
        rows, columns = len(parts), len(parts[0])
        by = _ADD_BLOCK ** 2 if columns == 1 else 1 if rows == 1 else _ADD_BLOCK
        bx = _ADD_BLOCK ** 2 if rows == 1 else 1 if columns == 1 else _ADD_BLOCK
        level = []
        for i in range(0, rows, by):
            level.append([])
            for j in range(0, columns, bx):
                block = [p for row in parts[i:i + by] for p in row[j:j + bx] if p is not None]
                level[-1].append(combine(block) if len(block) > 1 else block[0] if block else None)
        parts = level
    return parts[0][0]


def _per_chunk(x: da.Array, task) -> list:
    """task(block, left, top) for every chunk of the (H, W, C) array x, as a grid, None for a
    chunk of no rows or columns (it lies on no tile)."""
    blocks = x.to_delayed()
    tops = np.cumsum((0,) + x.chunks[0][:-1])
    lefts = np.cumsum((0,) + x.chunks[1][:-1])
    return [
        [task(blocks[i, j, 0], int(left), int(top)) if x.chunks[0][i] and x.chunks[1][j] else None
         for j, left in enumerate(lefts)]
        for i, top in enumerate(tops)
    ]


def _extent(x: da.Array, threads):
    """The finite minimum and maximum of the array x, or None: the first pass of
    in_range="image", so that every chunk is equalized in the one range."""
    measure = dask.delayed(_measure_block, pure=True)
    return _tree(_per_chunk(x, lambda block, _x, _y: measure(block, threads=threads)),
                 dask.delayed(_merge_extents, pure=True))


def _counts(x: da.Array, params, threads, in_range) -> dask.delayed:
    """The serialized counts of the whole (H, W, C) array x, delayed: each chunk's counts of the
    tiles it reaches, added up a tree of tasks."""
    height, width = x.shape[:2]
    count = dask.delayed(_count_block, pure=True)
    return _tree(
        _per_chunk(x, lambda block, left, top: count(
            block, left, top, width=width, height=height, params=params, threads=threads,
            in_range=in_range)),
        dask.delayed(_add_counts, pure=True))


def equalize(
    array: da.Array,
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
) -> da.Array:
    """Equalizes a Dask array exactly as ``histeq.equalize`` equalizes the whole array.

    array: ``dask.array.Array`` of ``uint8``, ``uint16``, ``int16``, ``float32`` or ``float64``
        shaped (H, W) or (H, W, C) with C = 1, 3 or 4, any chunking along H and W (the channels
        are gathered into one chunk).
    The options are those of ``histeq.equalize`` (without ``out``; ``tile_size`` for the whole
    array's size); ``threads`` applies to the engine inside each task. ``in_range="image"`` finds the picture's minimum and maximum
    in a first pass over the chunks, so that every chunk is equalized in the one range.

    Stage one, counting (after that first pass where there is one), runs when this is called,
    on the scheduler Dask would use for
    ``compute()`` (a ``distributed.Client`` when one is active); the chunks are read once for
    it and let go. The returned array is lazy: computing it reads each chunk again and
    interpolates it, so no worker ever holds more than the chunks it is working on.
    Raises TypeError or ValueError naming the argument at fault before any work, and
    IncompatibleWorkerError when a worker of the active ``distributed.Client`` cannot import
    this histeq (each worker is checked once, on the first call after it joins).
    """
    if not isinstance(array, da.Array):
        raise TypeError(f"array: expected a dask.array.Array, got {type(array).__name__}")
    if any(np.isnan(s) for s in array.shape):
        raise ValueError("array: unknown chunk sizes; call compute_chunk_sizes() first")
    _check_layout("array", array.shape, array.dtype)
    tiles = _grid(array.shape, tiles, tile_size, method)
    params = _params(tiles, limit, channels, distribution, alpha, method, order)
    sample_range = _sample_range(array.dtype, bits, in_range)
    _check_grid(array.shape, array.dtype, params, method, sample_range)
    n = _threads(threads)

    x = _engine_view(array).rechunk({2: -1})
    height, width, colours = (int(s) for s in x.shape)
    depth, fmt = _SAMPLE_TYPES[x.dtype]
    _check_workers(dask.base.get_scheduler())

    if sample_range == "image":
        sample_range = _core.extent_range([_extent(x, n).compute()], depth, fmt)
    total = _counts(x, params, n, sample_range).compute()
    tables = _core.make_tables(total, width, height, colours, depth, params, fmt, sample_range)

    # stage two: every chunk from the one set of tables, shipped to each worker once
    result = x.map_blocks(
        _interpolate_block,
        dask.delayed(tables, pure=False),
        threads=n,
        dtype=x.dtype,
        meta=np.empty((0, 0, 0), x.dtype),
    )
    return result[:, :, 0] if array.ndim == 2 else result


def _box(block: np.ndarray) -> np.ndarray:
    return block if _contiguous_rows(block) else np.array(block, order="C")


def _count_box(block, x0, y0, z0, *, shape, params, threads, in_range) -> np.ndarray:
    slices, height, width = shape
    return _core.count_volume(_box(block), x0, y0, z0, width, height, slices, params, threads,
                              in_range)


def _measure_box(block, *, threads):
    return _core.measure_volume(_box(block), threads)


def _add_volume_counts(parts: list) -> np.ndarray:
    total = parts[0].copy()
    for part in parts[1:]:
        total += part
    return total


def _interpolate_box(block, tables, *, threads, block_info=None):
    (z0, _), (y0, _), (x0, _) = block_info[0]["array-location"]
    out = np.array(block, order="C", copy=True)
    if out.size:
        _core.interpolate_volume(tables, out, x0, y0, z0, threads)
    return out


def equalize_volume(
    array: da.Array,
    *,
    tiles=_DEFAULT_VOLUME_TILES,
    limit: float = LIMIT_RANGE.default,
    distribution: str = DISTRIBUTIONS[0],
    alpha: float = ALPHA_RANGE.default,
    threads: int | None = None,
    bits: int | None = None,
    in_range=None,
) -> da.Array:
    """Equalizes a Dask volume exactly as ``histeq.equalize_volume`` equalizes the whole array.

    array: ``dask.array.Array`` of ``uint8``, ``uint16``, ``int16``, ``float32`` or ``float64``
        shaped (Z, Y, X), any chunking along all three axes. The options are those of
        ``histeq.equalize_volume`` (without ``out``); ``in_range="image"`` finds the volume's
        minimum and maximum in a first pass over the chunks, as ``equalize`` does.

    As ``equalize``: every chunk is counted into the tile histograms of the whole volume (a
    chunk on a face also counts its mirror images), the counts are added up a tree of tasks as
    int64 arrays, the tables are made once and checked tile by tile, and the returned lazy array
    interpolates every chunk with them. No chunk needs another's voxels, yet the result is byte
    for byte that of the whole volume in memory. Raises TypeError or ValueError naming the
    argument at fault before any work, and IncompatibleWorkerError as ``equalize`` does.
    """
    if not isinstance(array, da.Array):
        raise TypeError(f"array: expected a dask.array.Array, got {type(array).__name__}")
    if any(np.isnan(s) for s in array.shape):
        raise ValueError("array: unknown chunk sizes; call compute_chunk_sizes() first")
    params = _volume_params(tiles, limit, distribution, alpha)
    sample_range = _check_volume("array", array.shape, array.dtype, params, bits, in_range)
    n = _threads(threads)
    shape = tuple(int(s) for s in array.shape)
    depth, fmt = _SAMPLE_TYPES[array.dtype]
    _check_workers(dask.base.get_scheduler())

    blocks = array.to_delayed()
    fronts, tops, lefts = (np.cumsum((0,) + c[:-1]) for c in array.chunks)

    def per_box(task) -> list:
        # task(block, left, top, front) for every chunk holding voxels, as one row of parts
        return [[
            task(blocks[k, i, j], int(left), int(top), int(front))
            for k, front in enumerate(fronts)
            for i, top in enumerate(tops)
            for j, left in enumerate(lefts)
            if array.chunks[0][k] and array.chunks[1][i] and array.chunks[2][j]
        ]]

    if sample_range == "image":
        measure = dask.delayed(_measure_box, pure=True)
        extent = _tree(per_box(lambda block, *_: measure(block, threads=n)),
                       dask.delayed(_merge_extents, pure=True))
        sample_range = _core.extent_range([extent.compute()], depth, fmt)
    count = dask.delayed(_count_box, pure=True)
    # the chunks' counts (each of the whole grid) added as one row of parts
    total = _tree(
        per_box(lambda block, left, top, front: count(
            block, left, top, front, shape=shape, params=params, threads=n,
            in_range=sample_range)),
        dask.delayed(_add_volume_counts, pure=True)).compute()
    tables = _core.make_volume_tables(total, shape[2], shape[1], shape[0], depth, params, fmt,
                                      sample_range)

    return array.map_blocks(
        _interpolate_box,
        dask.delayed(tables, pure=False),
        threads=n,
        dtype=array.dtype,
        meta=np.empty((0, 0, 0), array.dtype),
    )


class FileResult(NamedTuple):
    """What became of one file: ``error`` is None when the result was written."""

    path: str  #: the input
    result: str  #: the result's file
    error: str | None  #: why the input could not be read, equalized or written
    note: str | None  #: what the result's format could not hold, when it was written anyway


def _file_key(path: str) -> str:
    # symbolic links and "./" do not hide a clash
    if os.path.exists(path):
        return os.path.realpath(path)
    return os.path.normpath(os.path.abspath(path))


def _plan(paths: Sequence[str], out_dir: str) -> list[tuple[str, str]]:
    """Pairs every input with its result, out_dir/NAME.EXT (.png where EXT is not written), and
    refuses results that would overwrite an input or each other."""
    jobs = []
    for path in paths:
        name = os.path.basename(path)
        dot = name.rfind(".")
        stem, ext = (name[:dot], name[dot:]) if dot > 0 else (name, "")
        ext = ext if _core.writable_extension(os.fsencode(ext)) else ".png"
        jobs.append((path, os.path.join(out_dir, stem + ext)))
    inputs = {_file_key(p): p for p, _ in jobs}
    results: dict[str, str] = {}
    for path, result in jobs:
        key = _file_key(result)
        if key in inputs:
            raise ValueError(f"paths: the result {result} would overwrite the input {inputs[key]}")
        if key in results:
            raise ValueError(f"paths: {results[key]} and {path} would both be written to {result}")
        results[key] = path
    return jobs


def _equalize_file(job, *, params, threads) -> FileResult:
    # Whatever goes wrong with one file is its own result, so that the others' are kept.
    path, result, source, target = job
    try:
        image, icc, exif, bits = _core.read(source)
    except Exception as e:
        return FileResult(path, result, f"cannot read {path}: {e}", None)
    try:
        # over the significant bits the file states, as the tool equalizes it
        in_range = (0.0, float(2**bits - 1)) if bits else None
        _core.equalize(_engine_view(image), params, threads, in_range)
    except Exception as e:
        return FileResult(path, result, f"cannot equalize {path}: {e}", None)
    try:
        # the profile, EXIF data and significant bits go along, as the tool keeps them
        lost = _core.write(target, _engine_view(image), icc, exif, bits)
    except Exception as e:
        return FileResult(path, result, f"cannot write {result}: {e}", None)
    return FileResult(path, result, None, lost or None)


def equalize_files(
    paths: Sequence[str | os.PathLike],
    out_dir: str | os.PathLike,
    *,
    tiles=_DEFAULT_TILES,
    limit: float = LIMIT_RANGE.default,
    channels: str = CHANNEL_MODES[0],
    distribution: str = DISTRIBUTIONS[0],
    alpha: float = ALPHA_RANGE.default,
    method: str | None = None,
    threads: int | None = None,
) -> list[FileResult]:
    """Equalizes picture files into out_dir as the ``histeq`` tool's ``--out-dir`` does.

    Every file is read, equalized and written by one task of a Dask bag, on the scheduler set
    with ``dask.config`` or an active ``distributed.Client`` (whose workers must see the same
    files at the same absolute paths: relative ones are taken from the caller's folder), else on
    threads. A result is out_dir/NAME.EXT with the input's name and extension, or .png where the
    extension is not one written (see ``histeq.write``), with the input's ICC profile and EXIF
    data where the format holds them (the orientation set to 1, as the pixels are upright);
    out_dir is created when missing. Results are written to a temporary file and renamed into
    place. Results that would overwrite an input, or each other, are refused with ValueError
    before anything is read. A file that cannot be read, equalized or written is reported in its
    FileResult and the others are still done. A worker of the Client that cannot import this
    histeq raises IncompatibleWorkerError, as in ``equalize``, before out_dir is made. The
    options are those of ``histeq.equalize``; colour channels are in the files' own order.

    Returns one FileResult per path, in order, naming the files as the paths were given.
    """
    params = _params(tiles, limit, channels, distribution, alpha, method, "rgb")
    n = _threads(threads)
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths: expected a sequence of paths, not one path")
    sources = [_path(p, "paths") for p in paths]
    target = _path(out_dir, "out_dir")
    jobs = _plan(sources, target)
    if not jobs:
        return []
    # The scheduler set by the caller or an active Client; else threads, as the engine and the
    # codecs release the GIL (a bag's own default would start processes).
    scheduler = None if dask.config.get("scheduler", None) else "threads"
    _check_workers(dask.base.get_scheduler(scheduler=scheduler))
    os.makedirs(target, exist_ok=True)
    # Workers resolve relative paths from their own folders; file names go as bytes, as the
    # system has them.
    here = os.getcwd()
    jobs = [
        (p, r, os.fsencode(os.path.join(here, p)), os.fsencode(os.path.join(here, r)))
        for p, r in jobs
    ]
    bag = db.from_sequence(jobs, npartitions=len(jobs))
    bag = bag.map(_equalize_file, params=params, threads=n)
    return bag.compute(scheduler=scheduler)
