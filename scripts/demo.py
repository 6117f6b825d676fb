"""The main job: quantizes a seeded layer weight and reports how well it is kept."""

import time

import torch

import _quantization_vorn_7c20f5e  # noqa: F401

ops = torch.ops._quantization_vorn_7c20f5e


def main(k=4096, n=4096):
    torch.manual_seed(0)
    weight = torch.randn(k, n, dtype=torch.float16) * 0.02
    for name, quant_type, levels in (("int8", torch.int8, 127), ("int4", torch.quint4x2, 7)):
        start = time.perf_counter()
        unprocessed, processed, scales = ops.quant_weights(weight, quant_type, True)
        seconds = time.perf_counter() - start
        restored = dequantize(unprocessed, name) * scales.double()
        error = (restored - weight.double()).abs()
        relative = error.norm() / weight.double().norm()
        print(f"{name}: {k} x {n} fp16 -> {processed.nbytes >> 20} MiB device-ready in {seconds * 1e3:.1f} ms; "
              f"max |error| {error.max():.3g} (scale step up to {scales.max().item() :.3g}), "
              f"relative error {relative:.3g}")


def dequantize(unprocessed, name):
    if name == "int8":
        return unprocessed.double()
    low = (unprocessed.int() << 28) >> 28
    high = unprocessed.int() >> 4
    return torch.stack((low, high), dim=-1).flatten(-2).double()


if __name__ == "__main__":
    main()
