"""w8_a16_gemm and w8_a16_gemm_: results on every generation, shapes, checks, failures."""

import numpy as np
import pytest
import torch

from conftest import SERVED_ARCHS

ARCH_UNSUPPORTED = "[KZ Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM"


def quantized(k, n, seed=0):
    """A device-ready int8 weight for the selected generation, its scales and the signed values,
    on the host."""
    generator = torch.Generator().manual_seed(seed)
    weight = (torch.randn((k, n), generator=generator) * 0.05).to(torch.float16)
    unprocessed, processed, scales = torch.ops._quantization_vorn_7c20f5e.quant_weights(weight, torch.int8, True)
    return processed, scales, unprocessed


def activations(shape, seed=1):
    generator = torch.Generator().manual_seed(seed)
    return (torch.rand(shape, generator=generator) * 2 - 1).to(torch.float16)


def expect_product(output, input, q, scales):
    """Every element against the float64 product. The kernels may round each dequantized weight
    to fp16 and accumulate in fp32, then round once to fp16: the bound follows over the k terms."""
    a = input.reshape(-1, input.shape[-1]).double().numpy()
    w = q.double().numpy() * scales.double().numpy()
    expected = a @ w
    magnitude = np.abs(a) @ np.abs(w)
    k = a.shape[1]
    tolerance = magnitude * (2.0**-10 + k * 2.0**-23) + np.abs(expected) * 2.0**-10 + 1e-5
    actual = output.cpu().reshape(expected.shape).double().numpy()
    assert np.all(np.abs(actual - expected) <= tolerance)


def first_line(error):
    return str(error.value).splitlines()[0]


@pytest.mark.parametrize("arch", SERVED_ARCHS, ids=lambda a: f"sm{a}")
@pytest.mark.parametrize("shape", [(5, 128), (37, 128), (130, 192), (2, 3, 128), (3, 4, 192)],
                         ids=["5 rows", "37 rows", "130 rows", "2x3 rows", "3x4 rows"])
def test_w8_a16_gemm_matches_reference(ops, device, arch, shape):
    device.select(arch)
    n = 192
    weight, scales, q = quantized(shape[-1], n, seed=arch)
    input = activations(shape)
    output = ops.w8_a16_gemm(device(input), device(weight), device(scales))
    assert output.dtype == torch.float16
    assert output.shape == (*shape[:-1], n)
    assert not output.requires_grad
    expect_product(output, input, q, scales)


@pytest.mark.parametrize("arch", (70, 75, 86), ids=lambda a: f"sm{a}")
@pytest.mark.parametrize("m", [1, 4, 5, 37])
def test_w8_a16_gemm_into_output_takes_the_tiled_gemm_for_any_rows(ops, device, arch, m):
    device.select(arch)
    k, n = 128, 64
    weight, scales, q = quantized(k, n)
    input = activations((m, k))
    # Room beyond m x n stays as it was.
    output = device(torch.full((m + 1, n), 7.0, dtype=torch.float16))
    result = ops.w8_a16_gemm_(device(input), device(weight), device(scales), output, m, n, k)
    assert result.data_ptr() == output.data_ptr()
    expect_product(output[:m], input, q, scales)
    assert torch.all(output[m:].cpu() == 7.0)


def test_w8_a16_gemm_with_zero_rows_fails_on_the_small_batch_road(ops, device):
    device.select()
    weight, scales, _ = quantized(128, 64)
    with pytest.raises(RuntimeError) as error:
        ops.w8_a16_gemm(device(torch.zeros((0, 128), dtype=torch.float16)), device(weight), device(scales))
    assert first_line(error) == "Weight only cuda kernel only supported bs <= 4"


def test_k_without_a_tiled_configuration_fails_in_the_choice(ops, device):
    device.select(70)
    weight, scales, _ = quantized(96, 64)
    with pytest.raises(RuntimeError) as error:
        ops.w8_a16_gemm(device(activations((8, 96))), device(weight), device(scales))
    assert first_line(error) == "[KZ Error] Heurisitc failed to find a valid config."


def test_generation_without_kernels_is_refused(ops, device):
    # No weight can be prepared there: any bytes of the right shape serve.
    device.select(90)
    weight, scales = torch.zeros((128, 64), dtype=torch.int8), torch.ones(64, dtype=torch.float16)
    with pytest.raises(RuntimeError) as error:
        ops.w8_a16_gemm(device(activations((8, 128))), device(weight), device(scales))
    assert first_line(error) == ARCH_UNSUPPORTED


@pytest.mark.emulated
def test_without_device_the_runner_cannot_query_it(ops, device):
    device.select()
    weight, scales, _ = quantized(128, 64)
    device.select("none")
    output = torch.empty((8, 64), dtype=torch.float16)
    with pytest.raises(RuntimeError) as error:
        ops.w8_a16_gemm_(activations((8, 128)), weight, scales, output, 8, 64, 128)
    assert str(error.value).startswith("[KZ][ERROR] CUDA runtime error: <unknown> "
                                       "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h:")


def w8_a16_gemm_case(input=None, weight=None, scale=None):
    k, n = 128, 64
    return lambda ops, device: ops.w8_a16_gemm(
        device(activations((8, k)) if input is None else input(k)),
        device(torch.zeros((k, n), dtype=torch.int8) if weight is None else weight(k, n)),
        device(torch.ones(n, dtype=torch.float16) if scale is None else scale(n)))


# The device checks need a second device, which the emulated flavour's host tensors cannot name.
GEMM_CHECKS = [
    ("fp32 input", w8_a16_gemm_case(input=lambda k: torch.zeros((8, k))), "Invalid datatype. input must be FP16"),
    ("strided input", w8_a16_gemm_case(input=lambda k: torch.zeros((k, 8), dtype=torch.float16).t()),
     "input must be contiguous"),
    ("1-D input", w8_a16_gemm_case(input=lambda k: torch.zeros(k, dtype=torch.float16)),
     "Invalid dim. The dim of input should be 2 or 3"),
    ("4-D input", w8_a16_gemm_case(input=lambda k: torch.zeros((1, 2, 4, k), dtype=torch.float16)),
     "Invalid dim. The dim of input should be 2 or 3"),
    ("uint8 weight", w8_a16_gemm_case(weight=lambda k, n: torch.zeros((k, n), dtype=torch.uint8)),
     "Invalid datatype. weight must be INT8"),
    ("strided weight", w8_a16_gemm_case(weight=lambda k, n: torch.zeros((n, k), dtype=torch.int8).t()),
     "weight must be contiguous"),
    ("weight of other k", w8_a16_gemm_case(weight=lambda k, n: torch.zeros((k // 2, n), dtype=torch.int8)),
     "weight must hold k x n values"),
    ("fp32 scale", w8_a16_gemm_case(scale=lambda n: torch.ones(n)), "Invalid datatype. scale must be FP16"),
    ("short scale", w8_a16_gemm_case(scale=lambda n: torch.ones(n - 8, dtype=torch.float16)),
     "scale must hold n values"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in GEMM_CHECKS], ids=[c[0] for c in GEMM_CHECKS])
def test_w8_a16_gemm_argument_checks(ops, device, call, message):
    device.select()
    with pytest.raises(RuntimeError) as error:
        call(ops, device)
    assert first_line(error) == message


def w8_a16_gemm_into_case(m=8, n=64, k=128, output=None, input_rows=8):
    return lambda ops, device: ops.w8_a16_gemm_(
        device(activations((input_rows, 128))), device(torch.zeros((128, 64), dtype=torch.int8)),
        device(torch.ones(64, dtype=torch.float16)),
        device(torch.empty((8, 64), dtype=torch.float16) if output is None else output), m, n, k)


OUTPUT_CHECKS = [
    ("negative m", w8_a16_gemm_into_case(m=-1), "m, n and k must lie in [0, 2^31 - 1]"),
    ("n of 2^31", w8_a16_gemm_into_case(n=2**31), "m, n and k must lie in [0, 2^31 - 1]"),
    ("input shorter than m x k", w8_a16_gemm_into_case(input_rows=4), "input must hold m x k values"),
    ("k against the weight", w8_a16_gemm_into_case(k=64), "weight must hold k x n values"),
    ("fp32 output", w8_a16_gemm_into_case(output=torch.empty((8, 64))), "Invalid datatype. output must be FP16"),
    ("strided output", w8_a16_gemm_into_case(output=torch.empty((64, 8), dtype=torch.float16).t()),
     "output must be contiguous"),
    ("output shorter than m x n", w8_a16_gemm_into_case(output=torch.empty((7, 64), dtype=torch.float16)),
     "output must hold m x n values"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in OUTPUT_CHECKS], ids=[c[0] for c in OUTPUT_CHECKS])
def test_w8_a16_gemm_into_output_argument_checks(ops, device, call, message):
    device.select()
    with pytest.raises(RuntimeError) as error:
        call(ops, device)
    assert first_line(error) == message
