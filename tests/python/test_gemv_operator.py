"""w8_a16_gemm with one to four rows: the batched GEMV road against float64 and against the tiled
GEMM that serves more rows, on every emulated generation; its refusals."""

import numpy as np
import pytest
import torch

pytestmark = pytest.mark.emulated

ARCHS = (70, 72, 75, 80, 86, 89)
ARCH_UNSUPPORTED = "[KZ Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM"


def quantized(ops, k, n, seed=0):
    """A device-ready int8 weight for the selected generation, its scales and the signed values."""
    generator = torch.Generator().manual_seed(seed)
    weight = (torch.randn((k, n), generator=generator) * 0.05).to(torch.float16)
    unprocessed, processed, scales = ops.quant_weights(weight, torch.int8, True)
    return processed, scales, unprocessed


def activations(shape, seed=1):
    generator = torch.Generator().manual_seed(seed)
    return (torch.rand(shape, generator=generator) * 2 - 1).to(torch.float16)


def reference(input, q, scales):
    """The float64 product and the sum of the terms' magnitudes, for the rounding bound."""
    a = input.reshape(-1, input.shape[-1]).double().numpy()
    w = q.double().numpy() * scales.double().numpy()
    return a @ w, np.abs(a) @ np.abs(w)


def tolerance(expected, magnitude):
    # fp16 products and short fp16 runs added in fp32 (GEMV), or fp16 dequantized weights with
    # fp32 accumulation (GEMM), then one rounding to fp16.
    return magnitude * 2.0**-10 + np.abs(expected) * 2.0**-10 + 1e-5


def first_line(error):
    return str(error.value).splitlines()[0]


@pytest.fixture(autouse=True, scope="module")
def no_pending_cuda_error(ops):
    """A failed CUDA call of an earlier test (no device) leaves the thread's last error pending,
    which the tiled GEMM's launch check reports as its own: one tiled call takes it."""
    k = n = 64
    try:
        ops.w8_a16_gemm_(activations((8, k)), torch.zeros((k, n), dtype=torch.int8), torch.ones(n, dtype=torch.float16),
                         torch.empty((8, n), dtype=torch.float16), 8, n, k)
    except RuntimeError:
        pass


def check_against_tiled_gemm(ops, k, n, shape, seed):
    weight, scales, q = quantized(ops, k, n, seed=seed)
    input = activations(shape)
    rows = input.reshape(-1, k)
    m = rows.shape[0]
    # Eight rows, the first m of them the input's, take the tiled GEMM.
    eight = torch.cat([rows, activations((8 - m, k), seed=2)])
    tiled = ops.w8_a16_gemm(eight, weight, scales)[:m].double().numpy()
    output = ops.w8_a16_gemm(input, weight, scales)
    assert output.dtype == torch.float16
    assert output.shape == (*shape[:-1], n)
    actual = output.reshape(m, n).double().numpy()
    expected, magnitude = reference(input, q, scales)
    bound = tolerance(expected, magnitude)
    assert np.all(np.abs(actual - expected) <= bound)
    assert np.all(np.abs(actual - tiled) <= 2 * bound)


SHAPES = [(1, 256), (2, 256), (3, 256), (4, 256), (1, 1, 256), (2, 2, 256), (1, 3, 256)]
SHAPE_IDS = ["1 row", "2 rows", "3 rows", "4 rows", "1x1 rows", "2x2 rows", "1x3 rows"]


@pytest.mark.parametrize("arch", ARCHS, ids=lambda a: f"sm{a}")
@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_small_batches_match_float64_and_the_tiled_gemm(ops, gpu, arch, shape):
    gpu(arch)
    check_against_tiled_gemm(ops, 256, 192, shape, seed=arch)


@pytest.mark.parametrize("shape", [(1, 4096), (2, 4096), (3, 4096), (4, 4096), (2, 2, 4096)],
                         ids=["1 row", "2 rows", "3 rows", "4 rows", "2x2 rows"])
def test_decoding_layer_on_ampere_matches_the_tiled_gemm(ops, gpu, shape):
    gpu(80)
    check_against_tiled_gemm(ops, 4096, 4096, shape, seed=3)


@pytest.mark.parametrize("rows", [1, 4], ids=["1 row", "4 rows"])
def test_generation_without_a_prepared_layout_is_refused(ops, gpu, rows):
    gpu(80)
    weight, scales, _ = quantized(ops, 128, 64)
    gpu(90)
    with pytest.raises(RuntimeError) as error:
        ops.w8_a16_gemm(activations((rows, 128)), weight, scales)
    assert first_line(error) == ARCH_UNSUPPORTED


# The row-major 7.0 layout takes any n and k; the kernels still read whole blocks and row tiles.
SHAPE_REFUSALS = [
    ("n of 6", 1, 128, 6, "Weight only cuda kernel only supported n as a positive multiple of 4"),
    ("k of 96", 2, 96, 64, "Weight only cuda kernel only supported k as a multiple of 64"),
]


@pytest.mark.parametrize("rows, k, n, message", [c[1:] for c in SHAPE_REFUSALS], ids=[c[0] for c in SHAPE_REFUSALS])
def test_shapes_the_kernels_cannot_read_are_refused(ops, gpu, rows, k, n, message):
    gpu(70)
    weight = torch.zeros((k, n), dtype=torch.int8)
    with pytest.raises(RuntimeError) as error:
        ops.w8_a16_gemm(activations((rows, k)), weight, torch.ones(n, dtype=torch.float16))
    assert first_line(error) == message


@pytest.mark.parametrize("is_int4", [False, True], ids=["int8", "int4"])
def test_empty_experts_stack_is_checked_against_the_device(ops, gpu, is_int4):
    empty = torch.zeros((0, 64, 64), dtype=torch.int8)
    gpu(80)
    assert ops.preprocess_weights(empty, is_int4).shape == (0, 64, 64)
    gpu(90)
    with pytest.raises(RuntimeError) as error:
        ops.preprocess_weights(empty, is_int4)
    assert first_line(error).startswith(
        "[KZ][ERROR] Unsupported Arch Assertion fail: cutlass_kernels/cutlass_preprocessors.cc:")


def test_the_entry_is_exported_for_native_callers():
    import ctypes

    import _quantization_vorn_7c20f5e as module

    library = ctypes.CDLL(module.__file__)
    # morvex::kernels::weight_only_batched_gemv_launcher(WeightOnlyParams const&, cudaStream_t)
    assert hasattr(library, "_ZN6morvex7kernels33weight_only_batched_gemv_launcherERKNS0_16WeightOnlyParamsEP11CUstream_st")
