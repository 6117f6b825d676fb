"""w8_a16_gemm with one to four rows: the batched GEMV road against float64 and against the tiled
GEMM that serves more rows, on every generation, with tidy activations and with those of
real models (outlier channels of thousands); which kernel serves which row count; its refusals,
misaligned operands among them; and what a failed call leaves for the next one."""

import re

import numpy as np
import pytest
import torch

from conftest import SERVED_ARCHS

ARCH_UNSUPPORTED = "[KZ Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM"


def quantized(ops, k, n, seed=0):
    """A device-ready int8 weight for the selected generation, its scales and the signed values,
    on the host."""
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


def gemm(ops, device, input, weight, scales):
    """w8_a16_gemm of host operands on the device under test; the result on the host."""
    return ops.w8_a16_gemm(device(input), device(weight), device(scales)).cpu()


def tiled_rows(ops, device, rows, weight, scales):
    """The tiled GEMM's result for `rows` (fewer than five are padded with zero rows)."""
    m = rows.shape[0]
    padded = torch.cat([rows, torch.zeros((max(0, 5 - m), rows.shape[1]), dtype=torch.float16)])
    return gemm(ops, device, padded, weight, scales)[:m]


def expect_close(output, input, q, scales):
    expected, magnitude = reference(input, q, scales)
    assert np.all(np.abs(output.double().numpy() - expected) <= tolerance(expected, magnitude))


def expect_gemv_result(ops, device, input, weight, scales, q):
    """The GEMV's result for `input`: finite, within the rounding bound of float64 and within twice
    it of the tiled GEMM's for the same rows."""
    output = gemm(ops, device, input, weight, scales)
    rows = input.reshape(-1, input.shape[-1])
    actual = output.reshape(rows.shape[0], -1).double().numpy()
    expected, magnitude = reference(input, q, scales)
    bound = tolerance(expected, magnitude)
    assert np.all(np.isfinite(actual))
    assert np.all(np.abs(actual - expected) <= bound)
    assert np.all(np.abs(actual - tiled_rows(ops, device, rows, weight, scales).double().numpy()) <= 2 * bound)
    return output


def check_against_tiled_gemm(ops, device, k, n, shape, seed):
    weight, scales, q = quantized(ops, k, n, seed=seed)
    output = expect_gemv_result(ops, device, activations(shape), weight, scales, q)
    assert output.dtype == torch.float16
    assert output.shape == (*shape[:-1], n)


SHAPES = [(1, 256), (2, 256), (3, 256), (4, 256), (1, 1, 256), (2, 2, 256), (1, 3, 256)]
SHAPE_IDS = ["1 row", "2 rows", "3 rows", "4 rows", "1x1 rows", "2x2 rows", "1x3 rows"]


@pytest.mark.parametrize("arch", SERVED_ARCHS, ids=lambda a: f"sm{a}")
@pytest.mark.parametrize("shape", SHAPES, ids=SHAPE_IDS)
def test_small_batches_match_float64_and_the_tiled_gemm(ops, device, arch, shape):
    device.select(arch)
    check_against_tiled_gemm(ops, device, 256, 192, shape, seed=arch)


@pytest.mark.parametrize("shape", [(1, 4096), (2, 4096), (3, 4096), (4, 4096), (2, 2, 4096)],
                         ids=["1 row", "2 rows", "3 rows", "4 rows", "2x2 rows"])
def test_decoding_layer_matches_the_tiled_gemm(ops, device, shape):
    device.select()
    check_against_tiled_gemm(ops, device, 4096, 4096, shape, seed=3)


@pytest.mark.parametrize("rows", [1, 4], ids=["1 row", "4 rows"])
def test_generation_without_a_prepared_layout_is_refused(ops, device, rows):
    # No weight can be prepared there: any bytes of the right shape serve.
    device.select(90)
    weight, scales = torch.zeros((128, 64), dtype=torch.int8), torch.ones(64, dtype=torch.float16)
    with pytest.raises(RuntimeError) as error:
        gemm(ops, device, activations((rows, 128)), weight, scales)
    assert first_line(error) == ARCH_UNSUPPORTED


# The row-major 7.0 layout takes any n and k; the kernels still read whole blocks and row tiles.
SHAPE_REFUSALS = [
    ("n of 6", 1, 128, 6, "Weight only cuda kernel only supported n as a positive multiple of 4"),
    ("k of 96", 2, 96, 64, "Weight only cuda kernel only supported k as a multiple of 64"),
]


@pytest.mark.parametrize("rows, k, n, message", [c[1:] for c in SHAPE_REFUSALS], ids=[c[0] for c in SHAPE_REFUSALS])
def test_shapes_the_kernels_cannot_read_are_refused(ops, device, rows, k, n, message):
    device.select(70)
    weight = torch.zeros((k, n), dtype=torch.int8)
    with pytest.raises(RuntimeError) as error:
        gemm(ops, device, activations((rows, k)), weight, torch.ones(n, dtype=torch.float16))
    assert first_line(error) == message


@pytest.mark.parametrize("is_int4", [False, True], ids=["int8", "int4"])
def test_empty_experts_stack_is_prepared_where_the_generation_is_served(ops, device, is_int4):
    device.select()
    assert ops.preprocess_weights(torch.zeros((0, 64, 64), dtype=torch.int8), is_int4).shape == (0, 64, 64)


@pytest.mark.parametrize("is_int4", [False, True], ids=["int8", "int4"])
def test_empty_experts_stack_is_refused_where_the_generation_is_not(ops, device, is_int4):
    device.select(90)
    with pytest.raises(RuntimeError) as error:
        ops.preprocess_weights(torch.zeros((0, 64, 64), dtype=torch.int8), is_int4)
    assert first_line(error).startswith(
        "[KZ][ERROR] Unsupported Arch Assertion fail: cutlass_kernels/cutlass_preprocessors.cc:")


def test_the_entry_is_exported_for_native_callers():
    import ctypes

    import _quantization_vorn_7c20f5e as module

    library = ctypes.CDLL(module.__file__)
    # morvex::kernels::weight_only_batched_gemv_launcher(WeightOnlyParams const&, cudaStream_t)
    assert hasattr(library, "_ZN6morvex7kernels33weight_only_batched_gemv_launcherERKNS0_16WeightOnlyParamsEP11CUstream_st")


def outlier_activations(m, k, seed):
    """Activations as a language model's MLP gives them: mostly of order 1, a few channels of
    hundreds to thousands, of either sign."""
    generator = torch.Generator().manual_seed(seed)
    a = torch.randn((m, k), generator=generator)
    channels = torch.randperm(k, generator=generator)[:8]
    a[:, channels] = torch.tensor([3000.0, -2500.0, 1200.0, -900.0, 600.0, 450.0, -300.0, 250.0])
    return a.to(torch.float16)


def weight_of(columns):
    """A k x 64 fp16 weight of these columns, repeated (the layouts take whole 64-column tiles)."""
    return torch.stack(columns * (64 // len(columns)), dim=1).to(torch.float16)


K = 256
# (name, weight columns, activation row): products and partial sums past 65504 in fp16.
LARGE_INPUTS = [
    ("16 activations of 65 on a column of 1", weight_of([torch.ones(K)] * 4),
     torch.cat([torch.full((16,), 65.0), torch.zeros(K - 16)])),
    ("one activation of 600 on a weight of 0.5",
     weight_of([torch.full((K,), 0.5), torch.full((K,), -1.0), torch.ones(K), torch.ones(K)]),
     torch.cat([torch.tensor([600.0]), torch.zeros(K - 1)])),
    ("an all-zero column among activations of 100",
     weight_of([torch.zeros(K), torch.ones(K), -torch.ones(K), torch.linspace(-1, 1, K)]), torch.full((K,), 100.0)),
]


@pytest.mark.parametrize("arch", (70, 75, 80, 86, 87, 89), ids=lambda a: f"sm{a}")
@pytest.mark.parametrize("rows", [1, 2, 3, 4], ids=lambda m: f"{m} rows")
@pytest.mark.parametrize("weight, row", [c[1:] for c in LARGE_INPUTS], ids=[c[0] for c in LARGE_INPUTS])
def test_large_activations_give_the_tiled_gemms_finite_result(ops, device, arch, rows, weight, row):
    device.select(arch)
    unprocessed, processed, scales = ops.quant_weights(weight, torch.int8, True)
    expect_gemv_result(ops, device, row.to(torch.float16).repeat(rows, 1), processed, scales, unprocessed)


@pytest.mark.parametrize("arch", (70, 75, 80, 86, 87, 89), ids=lambda a: f"sm{a}")
@pytest.mark.parametrize("rows", [1, 4], ids=lambda m: f"{m} rows")
def test_outlier_channels_match_float64_and_the_tiled_gemm(ops, device, arch, rows):
    device.select(arch)
    k, n = 1024, 128
    weight, scales, q = quantized(ops, k, n, seed=arch)
    expect_gemv_result(ops, device, outlier_activations(rows, k, seed=arch), weight, scales, q)


def exact_problem(k, n, rows, seed):
    """Integer weights with a scale of 2^-7 and activations in {-1, 0, 1}: every product and
    partial sum is exact in fp32, so the result is the float64 one rounded once to fp16. Row 0
    meets every column with products of one sign: its unscaled sums pass fp16's 65504, and
    rounding them to fp16 before the scale would give inf."""
    generator = torch.Generator().manual_seed(seed)
    a = torch.randint(-1, 2, (rows, k), generator=generator).float()
    a[0] = torch.where(torch.rand(k, generator=generator) < 0.5, -1.0, 1.0)
    a[:, 0] = 0
    q = torch.randint(64, 128, (k, n), generator=generator).float() * a[0, :, None]
    # Every column's largest magnitude is 128: its scale is exactly 2^-7 and every value exact.
    q[0] = -128
    weight = (q / 128).to(torch.float16)
    expected = (a.double() @ q.double()) / 128
    return a.to(torch.float16), weight, torch.from_numpy(expected.numpy().astype(np.float16))


@pytest.mark.parametrize("arch", (70, 75, 80, 86, 87, 89), ids=lambda a: f"sm{a}")
@pytest.mark.parametrize("rows", [1, 2, 3, 4, 8], ids=lambda m: f"{m} rows")
def test_exact_products_are_rounded_once_to_nearest(ops, device, arch, rows):
    device.select(arch)
    input, weight, expected = exact_problem(1024, 64, rows, seed=arch + rows)
    processed, scales = ops.quant_weights(weight, torch.int8, False)
    assert torch.equal(scales, torch.full((64,), 2.0**-7, dtype=torch.float16))
    output = gemm(ops, device, input, processed, scales)
    assert torch.equal(output.view(torch.int16), expected.view(torch.int16))


def launched_kernels(capfd):
    """The kernels the emulated device ran since the last call, by their counter lines."""
    lines = capfd.readouterr().err.splitlines()
    return [line.split("kernel=", 1)[1].split(" grid=")[0] for line in lines
            if line.startswith("emucuda: counters kernel=")]


# Input shape, and the batch size of the GEMV kernel that serves it (None: the tiled GEMM).
ROUTES = [((1, 64), 1), ((2, 64), 2), ((3, 64), 3), ((4, 64), 4), ((5, 64), None), ((2, 2, 64), 4),
          ((1, 3, 64), 3), ((1, 5, 64), None)]


@pytest.mark.emulated
@pytest.mark.parametrize("shape, batch", ROUTES, ids=["x".join(map(str, r[0][:-1])) + " rows" for r in ROUTES])
def test_one_to_four_rows_take_the_gemv_kernel_of_their_count(ops, device, monkeypatch, capfd, shape, batch):
    device.select()
    weight, scales, _ = quantized(ops, 64, 64)
    capfd.readouterr()
    monkeypatch.setenv("EMUCUDA_COUNTERS", "1")
    ops.w8_a16_gemm(activations(shape), weight, scales)
    kernels = launched_kernels(capfd)
    assert len(kernels) == 1
    if batch is None:
        # The tiled GEMM's kernels are too deep for the demangler: cutlass::Kernel2<GemmFpAIntB<...>>.
        assert kernels[0].startswith("_ZN7cutlass7Kernel2INS_4gemm6kernel11GemmFpAIntBI")
    else:
        match = re.search(r"weight_only_batched_gemv_wrapper<__half, \(morvex::kernels::WeightOnlyQuantType\)1, "
                          r"morvex::kernels::WeightOnlyPerChannel, morvex::kernels::IdentityActivation, "
                          r"false, false, false, 2, (\d), 256>", kernels[0])
        assert match and int(match[1]) == batch


def offset_view(tensor, offset_bytes):
    """A copy of `tensor`, on its device, that starts `offset_bytes` past the start of a larger
    buffer."""
    element = tensor.element_size()
    storage = torch.zeros(tensor.numel() + 128 // element, dtype=tensor.dtype, device=tensor.device)
    start = (64 - storage.data_ptr() % 64) // element + offset_bytes // element
    view = storage[start:start + tensor.numel()].view(tensor.shape)
    view.copy_(tensor)
    return view


# Operand, and how far past 16-byte alignment its view starts.
MISALIGNED = [("input", 2), ("input", 8), ("weight", 1), ("weight", 4), ("weight", 8)]


@pytest.mark.parametrize("arch", (70, None), ids=["sm70", "served"])
@pytest.mark.parametrize("operand, offset", MISALIGNED, ids=[f"{o} +{b}" for o, b in MISALIGNED])
def test_misaligned_operands_are_refused_before_launch(ops, device, monkeypatch, capfd, arch, operand, offset):
    device.select(arch)
    weight, scales, q = quantized(ops, 128, 64)
    input = activations((1, 128))
    operands = {"input": device(input), "weight": device(weight)}
    operands[operand] = offset_view(operands[operand], offset)
    capfd.readouterr()
    monkeypatch.setenv("EMUCUDA_COUNTERS", "1")
    with pytest.raises(RuntimeError) as error:
        ops.w8_a16_gemm(operands["input"], operands["weight"], device(scales))
    assert first_line(error) == f"Weight only cuda kernel only supported {operand} aligned to 16 bytes"
    if device.emulated:
        assert launched_kernels(capfd) == []
    # Aligned again, the same values go through.
    expect_close(gemm(ops, device, input, weight, scales), input, q, scales)


def test_scales_read_one_at_a_time_may_start_anywhere(ops, device):
    device.select()
    weight, scales, q = quantized(ops, 128, 64)
    input = activations((2, 128))
    output = ops.w8_a16_gemm(device(input), device(weight), offset_view(device(scales), 2))
    expect_close(output.cpu(), input, q, scales)


KERNEL_NAMES = {"gemv": "weight_only_batched_gemv_wrapper", "tiled": "GemmFpAIntB"}
# A call that fails: on the device (its kernel refused, or no device: switches of the emulated
# device), or before it (a misaligned input); then valid calls of each road.
FAILURES = [("GEMV launch refused", 1, ("EMUCUDA_REFUSE_LAUNCHES", KERNEL_NAMES["gemv"])),
            ("tiled launch refused", 8, ("EMUCUDA_REFUSE_LAUNCHES", KERNEL_NAMES["tiled"])),
            ("no device, GEMV", 1, ("EMUCUDA_ARCH", "none")), ("no device, tiled", 8, ("EMUCUDA_ARCH", "none")),
            ("misaligned input, GEMV", 1, None)]


@pytest.mark.parametrize("rows, switch", [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_a_failed_call_leaves_nothing_that_fails_the_next(ops, device, rows, switch):
    device.select()
    weight, scales, q = quantized(ops, 128, 64)
    for attempt in range(3):
        input = device(activations((rows, 128)))
        with pytest.raises(RuntimeError):
            if switch:
                with device.switched(*switch):
                    ops.w8_a16_gemm(input, device(weight), device(scales))
            else:
                ops.w8_a16_gemm(offset_view(input, 2), device(weight), device(scales))
        for valid_rows in (8, 1):
            input = activations((valid_rows, 128), seed=attempt)
            expect_close(gemm(ops, device, input, weight, scales), input, q, scales)


@pytest.mark.emulated
def test_a_refused_gemv_launch_reports_the_cuda_status_check(ops, device, monkeypatch):
    device.select()
    weight, scales, _ = quantized(ops, 128, 64)
    monkeypatch.setenv("EMUCUDA_REFUSE_LAUNCHES", KERNEL_NAMES["gemv"])
    with pytest.raises(RuntimeError) as error:
        ops.w8_a16_gemm(activations((1, 128)), weight, scales)
    assert re.fullmatch(r"\[KZ\]\[ERROR\] CUDA runtime error: <unknown> weight_only_batched_gemv/kernelLauncher\.cu:\d+ ",
                        first_line(error))
