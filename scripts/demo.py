"""The main job: quantizes a seeded layer weight to int8, runs w8_a16_gemm on a batch of 16 rows
(the tiled GEMM) and on one row (decoding, the batched GEMV) and reports each one's error against a
matmul with the unquantized weight, and its time."""

import time

import torch

import _quantization_vorn_7c20f5e  # noqa: F401

ops = torch.ops._quantization_vorn_7c20f5e


def main(batches=(16, 1), k=4096, n=4096):
    # On the emulated device host tensors stand for device tensors.
    device = "cuda" if torch.cuda.is_available() else "cpu"
    generator = torch.Generator().manual_seed(0)
    weight = torch.randn(k, n, generator=generator, dtype=torch.float32).half() * 0.02

    start = time.perf_counter()
    processed, scales = ops.quant_weights(weight, torch.int8, False)
    print(f"quant_weights: {k} x {n} fp16 -> int8 in {(time.perf_counter() - start) * 1e3:.1f} ms")
    processed, scales = processed.to(device), scales.to(device)

    for rows in batches:
        activations = torch.randn(rows, k, generator=generator, dtype=torch.float32).half().to(device)
        ops.w8_a16_gemm(activations, processed, scales)  # warm-up
        synchronize(device)
        start = time.perf_counter()
        output = ops.w8_a16_gemm(activations, processed, scales)
        synchronize(device)
        seconds = time.perf_counter() - start

        reference = activations.double().cpu() @ weight.double()
        error = (output.double().cpu() - reference).abs()
        relative = error.norm() / reference.norm()
        road = "batched GEMV" if rows <= 4 else "tiled GEMM"
        print(f"w8_a16_gemm: {rows} x {k} @ {k} x {n} ({road}) on {device} in {seconds * 1e3:.1f} ms; "
              f"max |error| {error.max():.4g}, relative error {relative:.3g} against the unquantized weight")


def synchronize(device):
    if device == "cuda":
        torch.cuda.synchronize()


if __name__ == "__main__":
    main()
