"""Independent references for the weight operators: the quantizer in float32 arithmetic
and the device-ready layout, element by element, from the layout formulas."""

import numpy as np

BITS = {"int8": 8, "int4": 4}


def round_half_away(x):
    """Rounds float32 values to integers, halfway cases away from zero (exact in float64)."""
    x64 = x.astype(np.float64)
    return np.sign(x64) * np.floor(np.abs(x64) + 0.5)


def quantize(weight, bits):
    """Per-column symmetric quantization of a (k, n) weight. Returns (q, float32 scale)."""
    w = weight.astype(np.float32)
    column_max = np.fmax.reduce(np.abs(w), axis=0, initial=np.float32(0.0))
    scale = (column_max * np.float32(1.0 / 2 ** (bits - 1))).astype(np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        x = (w / scale).astype(np.float32)
    rounded = round_half_away(x)
    if bits == 8:
        q = np.where(~(x < 127), 127, np.where(x <= -128, -128, rounded))
    else:
        q = np.clip(np.nan_to_num(rounded, nan=0.0), -8, 7)
    return q.astype(np.int64), scale


def pack_row_major(q, bits):
    """The unprocessed format: int8 bytes, or two int4 values per byte (even column low)."""
    if bits == 8:
        return q.astype(np.int8)
    nibbles = (q & 0xF).astype(np.uint8)
    return (nibbles[:, 0::2] | (nibbles[:, 1::2] << 4)).view(np.int8)


def unpack_row_major(packed, bits):
    if bits == 8:
        return packed.astype(np.int64)
    b = packed.view(np.uint8).astype(np.int64)
    low, high = b & 0xF, b >> 4
    q = np.empty((b.shape[0], 2 * b.shape[1]), dtype=np.int64)
    q[:, 0::2], q[:, 1::2] = low, high
    return np.where(q >= 8, q - 16, q)


def element_slots(k, n, bits, arch):
    """Slot of every element (r, c) in the device-ready copy: a byte, or a nibble."""
    r, c = np.meshgrid(np.arange(k), np.arange(n), indexing="ij")
    per_word = 32 // bits
    if arch < 75:
        flat = r * n + c
        j = flat % per_word
        return flat - j + (j % 2) * (per_word // 2) + j // 2
    group = 8 * (16 // bits)
    g = group // 8
    interleave = 2 if bits == 8 else 4
    s = r % group
    u = r - s + g * (s % 8) + s // 8
    return (c // interleave) * (k * interleave) + (u // 64) * (64 * interleave) + (c % interleave) * 64 + u % 64


def device_ready(q, bits, arch):
    """The bytes the device-ready copy must hold for the signed values q of shape (k, n)."""
    k, n = q.shape
    slots = element_slots(k, n, bits, arch).ravel()
    stored = (q.ravel() + (128 if bits == 8 else 8)).astype(np.uint8)
    if bits == 8:
        out = np.zeros(k * n, dtype=np.uint8)
        out[slots] = stored
    else:
        out = np.zeros(k * n // 2, dtype=np.uint8)
        np.bitwise_or.at(out, slots // 2, stored << ((slots % 2) * 4).astype(np.uint8))
    return out.view(np.int8).reshape(k, n * bits // 8)
