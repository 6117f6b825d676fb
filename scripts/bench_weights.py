"""Times quant_weights and preprocess_weights against a plain copy of the same bytes."""

import os
import time

import torch

import _quantization_vorn_7c20f5e  # noqa: F401

ops = torch.ops._quantization_vorn_7c20f5e
SHAPES = [(4096, 4096), (4096, 14336)]
REPEATS = int(os.environ.get("KZ_BENCH_REPEATS", "5"))


def best_time(fn):
    fn()
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def report(name, seconds, moved_bytes, copy_seconds):
    print(f"  {name:<28} {seconds * 1e3:9.2f} ms {moved_bytes / seconds / 1e9:8.2f} GB/s "
          f"{seconds / copy_seconds:7.2f}x copy")


def main():
    torch.manual_seed(0)
    # The operators run on the calling thread; so does the copy they are compared with.
    torch.set_num_threads(1)
    print(f"device: emulated sm{os.environ.get('EMUCUDA_ARCH', '80')}, best of {REPEATS}, "
          f"bytes moved = bytes read + bytes written; "
          f"the copy goes into a buffer made beforehand")
    for k, n in SHAPES:
        weight = torch.randn(k, n, dtype=torch.float16)
        int8 = ops.quant_weights(weight, torch.int8, True)[0]
        int4 = ops.quant_weights(weight, torch.quint4x2, True)[0]
        cases = [
            ("quant_weights fp16->int8", lambda: ops.quant_weights(weight, torch.int8, False),
             weight, 2 * int8.nbytes + 2 * n),
            ("quant_weights fp16->int4", lambda: ops.quant_weights(weight, torch.quint4x2, False),
             weight, 2 * int4.nbytes + 2 * n),
            ("preprocess_weights int8", lambda: ops.preprocess_weights(int8, False), int8, int8.nbytes),
            ("preprocess_weights int4", lambda: ops.preprocess_weights(int4, True), int4, int4.nbytes),
        ]
        print(f"{k} x {n}")
        for name, fn, source, written in cases:
            destination = torch.empty_like(source)
            copy_seconds = best_time(lambda: destination.copy_(source))
            moved = source.nbytes + written
            report(f"copy of the input ({source.nbytes >> 20} MiB)", copy_seconds, 2 * source.nbytes, copy_seconds)
            report(name, best_time(fn), moved, copy_seconds)


if __name__ == "__main__":
    main()
