"""Times quant_weights and preprocess_weights against a plain copy of the same bytes and against
per-channel quantization written as PyTorch tensor operations, on one thread and on all cores."""

import os
import time

import torch

import _quantization_vorn_7c20f5e  # noqa: F401

ops = torch.ops._quantization_vorn_7c20f5e
SHAPES = [(4096, 4096), (4096, 14336)]
REPEATS = int(os.environ.get("KZ_BENCH_REPEATS", "5"))
THREADS = [int(t) for t in os.environ.get("KZ_BENCH_THREADS", f"1,{torch.get_num_threads()}").split(",")]


def best_time(fn):
    fn()
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def peer_quantize(weight, bits):
    """Per-channel symmetric quantization as a user writes it with tensor operations."""
    levels = 2 ** (bits - 1)
    scales = weight.abs().amax(dim=0).float() / levels
    q = torch.round(weight.float() / scales).clamp_(-levels, levels - 1).to(torch.int8)
    if bits == 4:
        q = (q[:, 0::2] & 0xF) | (q[:, 1::2] << 4)
    return q, scales.to(weight.dtype)


def report(name, seconds, moved_bytes, copy_seconds, peer_seconds=None):
    line = (f"  {name:<30} {seconds * 1e3:9.2f} ms {moved_bytes / seconds / 1e9:8.2f} GB/s "
            f"{seconds / copy_seconds:7.2f}x copy")
    if peer_seconds is not None:
        line += f" {peer_seconds / seconds:7.2f}x faster than the peer"
    print(line)


def bench_shape(k, n):
    weight = torch.randn(k, n, dtype=torch.float16)
    int8 = ops.quant_weights(weight, torch.int8, True)[0]
    int4 = ops.quant_weights(weight, torch.quint4x2, True)[0]
    # (name, operation, input, bytes written, peer or None)
    cases = [
        ("quant_weights fp16->int8", lambda: ops.quant_weights(weight, torch.int8, False),
         weight, 2 * int8.nbytes + 2 * n, lambda: peer_quantize(weight, 8)),
        ("quant_weights fp16->int4", lambda: ops.quant_weights(weight, torch.quint4x2, False),
         weight, 2 * int4.nbytes + 2 * n, lambda: peer_quantize(weight, 4)),
        ("preprocess_weights int8", lambda: ops.preprocess_weights(int8, False), int8, int8.nbytes, None),
        ("preprocess_weights int4", lambda: ops.preprocess_weights(int4, True), int4, int4.nbytes, None),
    ]
    for threads in THREADS:
        torch.set_num_threads(threads)
        print(f"{k} x {n}, {threads} thread(s)")
        copies = {}
        for name, fn, source, written, peer in cases:
            if source.nbytes not in copies:
                destination = torch.empty_like(source)
                copies[source.nbytes] = best_time(lambda: destination.copy_(source))
                report(f"copy of the input ({source.nbytes >> 20} MiB)", copies[source.nbytes], 2 * source.nbytes,
                       copies[source.nbytes])
            copy_seconds = copies[source.nbytes]
            moved = source.nbytes + written
            peer_seconds = None
            if peer is not None:
                peer_seconds = best_time(peer)
                report(f"peer: tensor ops int{8 if 'int8' in name else 4}", peer_seconds, moved, copy_seconds)
            report(name, best_time(fn), moved, copy_seconds, peer_seconds)


def main():
    torch.manual_seed(0)
    print(f"device: emulated sm{os.environ.get('EMUCUDA_ARCH', '80')}, best of {REPEATS}, "
          f"bytes moved = bytes read + bytes written; the copy goes into a buffer made beforehand, "
          f"on the same threads; the peer is per-channel quantization written as tensor operations")
    for k, n in SHAPES:
        bench_shape(k, n)


if __name__ == "__main__":
    main()
