"""Helpers shared by the Python tests: random pictures and the plain reference equalization."""

import numpy as np
import pytest

import histeq


def picture(rng, shape, dtype=np.uint8, smooth=True):
    """A reproducible picture: a gradient with noise (photo-like) or plain noise."""
    top = np.iinfo(dtype).max
    if not smooth:
        return rng.integers(0, top, shape, dtype=dtype, endpoint=True)
    h, w = shape[:2]
    base = np.add.outer(np.arange(h) * 5, np.arange(w) * 3) % (top // 2 + 1)
    if len(shape) == 3:
        base = base[:, :, None] * (1 + np.arange(shape[2]))[None, None, :] // 2
    noise = rng.integers(0, top // 8, shape, endpoint=True)
    return np.clip(base + noise, 0, top).astype(dtype)


def _reference_call(image, options, order):
    """The reference module, equalize's parameters for options, and image as (H, W, C)."""
    ref = pytest.importorskip("_histeq_reference")
    params = histeq._params(
        options.get("tiles", (8, 8)),
        options.get("limit", 0.01),
        options.get("channels", "combined"),
        options.get("distribution", "uniform"),
        options.get("alpha", 0.4),
        options.get("method"),
        order,
    )
    return ref, params, np.ascontiguousarray(image.reshape(image.shape[0], image.shape[1], -1))


def reference(image, **options):
    """The plain reference of tests/support on image, with equalize's options."""
    ref, params, packed = _reference_call(image, options, options.get("order", "rgb"))
    return ref.equalize(packed, params).reshape(image.shape)


def reference_range(image, lo, hi, **options):
    """The plain reference in the input range [lo, hi], for any sample type (colours red
    first)."""
    ref, params, packed = _reference_call(image, options, "rgb")
    return ref.equalize_range(packed, params, float(lo), float(hi)).reshape(image.shape)


def samples(rng, shape, dtype, lo, hi, odd=True):
    """A gradient with noise over a little more than [lo, hi] in dtype, some samples outside it,
    and for floats (with odd) some NaN and infinities."""
    h, w = shape[:2]
    t = np.add.outer(np.arange(h) / max(h, 1) * 0.4, np.arange(w) / max(w, 1) * 0.5)
    if len(shape) == 3:
        t = t[:, :, None] + 0.05 * np.arange(shape[2])[None, None, :]
    v = lo + (hi - lo) * (t + rng.uniform(-0.15, 0.15, shape))
    if np.issubdtype(dtype, np.floating):
        v = v.astype(dtype)
        if odd:
            pick = rng.integers(0, 50, shape)
            v[pick == 0] = np.nan
            v[pick == 1] = np.inf
            v[pick == 2] = -np.inf
        return v
    info = np.iinfo(dtype)
    return np.clip(np.round(v), info.min, info.max).astype(dtype)


def volume(rng, shape, dtype=np.uint8):
    """A reproducible volume: a ramp along all three axes with noise."""
    top = np.iinfo(dtype).max
    z, y, x = np.indices(shape)
    base = (5 * z + 3 * y + 2 * x) * (top // 255) % (top // 2 + 1)
    noise = rng.integers(0, top // 8, shape, endpoint=True)
    return np.clip(base + noise, 0, top).astype(dtype)


def _volume_params(options):
    """The engine's volume parameters for equalize_volume's options, with its defaults."""
    return histeq._volume_params(
        options.get("tiles", (8, 8, 8)),
        options.get("limit", 0.01),
        options.get("distribution", "uniform"),
        options.get("alpha", 0.4),
    )


def reference_volume(vol, **options):
    """The plain 3-D reference of tests/support on vol, with equalize_volume's options."""
    ref = pytest.importorskip("_histeq_reference")
    return ref.equalize_volume(np.ascontiguousarray(vol), _volume_params(options))


def reference_volume_range(vol, lo, hi, **options):
    """The plain 3-D reference in the input range [lo, hi], for any sample type."""
    ref = pytest.importorskip("_histeq_reference")
    return ref.equalize_volume_range(np.ascontiguousarray(vol), _volume_params(options), lo, hi)
