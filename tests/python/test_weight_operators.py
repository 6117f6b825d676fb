"""quant_weights and preprocess_weights: results on every generation, checks, failures."""

import numpy as np
import pytest
import torch

import reference
from conftest import SERVED_ARCHS

QUANT_TYPES = {"int8": torch.int8, "int4": torch.quint4x2}


def seeded_weight(shape, dtype, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return (torch.randn(shape, generator=generator) * 0.05).to(dtype)


@pytest.mark.parametrize("arch", SERVED_ARCHS, ids=lambda a: f"sm{a}")
@pytest.mark.parametrize("width", ["int8", "int4"])
@pytest.mark.parametrize("dtype", [torch.float16, torch.float32], ids=["fp16", "fp32"])
def test_quant_weights_matches_reference(ops, device, arch, width, dtype):
    device.select(arch)
    bits = reference.BITS[width]
    k, n = 128, 192
    weight = seeded_weight((k, n), dtype)
    unprocessed, processed, scales = ops.quant_weights(weight, QUANT_TYPES[width], True)

    q, scale = reference.quantize(weight.float().numpy(), bits)
    assert scales.dtype == dtype and scales.shape == (n,)
    np.testing.assert_array_equal(scales.numpy(), scale.astype(dtype_numpy(dtype)))
    np.testing.assert_array_equal(unprocessed.numpy(), reference.pack_row_major(q, bits))
    np.testing.assert_array_equal(processed.numpy(), reference.device_ready(q, bits, arch))

    # Dequantized values stay within half a step of the weight, but for the positive
    # maximum of a column, which is clamped one step down.
    step = scale.astype(np.float64)
    error = np.abs(q * step - weight.double().numpy())
    clamped = q == 2 ** (bits - 1) - 1
    assert np.all(error[~clamped] <= (step * 0.5 * (1 + 1e-6) * np.ones_like(error))[~clamped])
    assert np.all(error[clamped] <= (step * (1 + 1e-6) * np.ones_like(error))[clamped])


def dtype_numpy(dtype):
    return np.float16 if dtype == torch.float16 else np.float32


@pytest.mark.parametrize("arch", SERVED_ARCHS, ids=lambda a: f"sm{a}")
@pytest.mark.parametrize("width", ["int8", "int4"])
def test_preprocess_weights_rearranges_quantized_values(ops, device, arch, width):
    device.select(arch)
    bits = reference.BITS[width]
    k, n = 192, 128
    rng = np.random.default_rng(arch)
    q = rng.integers(-(2 ** (bits - 1)), 2 ** (bits - 1), size=(k, n))
    unprocessed = torch.from_numpy(reference.pack_row_major(q, bits).copy())
    processed = ops.preprocess_weights(unprocessed, width == "int4")
    assert processed.shape == unprocessed.shape and processed.dtype == torch.int8
    np.testing.assert_array_equal(processed.numpy(), reference.device_ready(q, bits, arch))
    np.testing.assert_array_equal(unprocessed.numpy(), reference.pack_row_major(q, bits))


@pytest.mark.parametrize("width", ["int8", "int4"])
def test_preprocess_weights_reproduces_quant_weights(ops, device, width):
    device.select(86)
    weight = seeded_weight((256, 64), torch.float16, seed=3)
    unprocessed, processed, _ = ops.quant_weights(weight, QUANT_TYPES[width], True)
    torch.testing.assert_close(ops.preprocess_weights(unprocessed, width == "int4"), processed, rtol=0, atol=0)


@pytest.mark.parametrize("width", ["int8", "int4"])
def test_experts_fill_their_own_slices(ops, device, width):
    arch = device.select()
    bits = reference.BITS[width]
    experts, k, n = 3, 64, 128
    weight = seeded_weight((experts, k, n), torch.float32, seed=7)
    unprocessed, processed, scales = ops.quant_weights(weight, QUANT_TYPES[width], True)
    assert unprocessed.shape == (experts, k, n * bits // 8) and scales.shape == (experts, n)
    for e in range(experts):
        q, scale = reference.quantize(weight[e].numpy(), bits)
        np.testing.assert_array_equal(scales[e].numpy(), scale)
        np.testing.assert_array_equal(unprocessed[e].numpy(), reference.pack_row_major(q, bits))
        np.testing.assert_array_equal(processed[e].numpy(), reference.device_ready(q, bits, arch))
    torch.testing.assert_close(ops.preprocess_weights(unprocessed, width == "int4"), processed, rtol=0, atol=0)


@pytest.fixture
def restore_threads():
    threads = torch.get_num_threads()
    yield
    torch.set_num_threads(threads)


@pytest.mark.parametrize("arch", [75, 80, 70], ids=lambda a: f"sm{a}")
@pytest.mark.parametrize("width", ["int8", "int4"])
def test_intra_op_threads_give_the_bytes_of_one(ops, device, restore_threads, arch, width):
    # Large enough for the intra-op pool to split every pass into several ranges.
    device.select(arch)
    weight = seeded_weight((2, 512, 1024), torch.float16, seed=11)
    outputs = []
    for threads in (1, 4):
        torch.set_num_threads(threads)
        unprocessed, processed, scales = ops.quant_weights(weight, QUANT_TYPES[width], True)
        outputs.append([unprocessed, processed, scales, ops.preprocess_weights(unprocessed, width == "int4")])
    for one, many in zip(*outputs):
        assert torch.equal(one, many)
    bits = reference.BITS[width]
    q, _ = reference.quantize(weight[1].float().numpy(), bits)
    np.testing.assert_array_equal(outputs[1][3][1].numpy(), reference.device_ready(q, bits, arch))


def test_quant_weights_result_lists(ops, device):
    device.select()
    weight = seeded_weight((64, 64), torch.float16)
    with_unprocessed = ops.quant_weights(weight, torch.quint4x2, True)
    assert [(t.dtype, tuple(t.shape)) for t in with_unprocessed] == [
        (torch.int8, (64, 32)), (torch.int8, (64, 32)), (torch.float16, (64,))]
    without = ops.quant_weights(weight.float(), torch.int8, False)
    assert [(t.dtype, tuple(t.shape)) for t in without] == [(torch.int8, (64, 64)), (torch.float32, (64,))]


ARGUMENT_CASES = [
    ("non-contiguous", lambda: torch.zeros(64, 128, dtype=torch.float16).t(), torch.int8, "weight must be contiguous"),
    ("empty", lambda: torch.zeros(0, 64, dtype=torch.float16), torch.int8, "weight should not be empty tensor"),
    ("1-D", lambda: torch.zeros(64, dtype=torch.float16), torch.int8, "Invalid dim. The dim of weight should be 2 or 3"),
    ("4-D", lambda: torch.zeros(1, 1, 64, 64, dtype=torch.float16), torch.int8,
     "Invalid dim. The dim of weight should be 2 or 3"),
    ("bf16", lambda: torch.zeros(64, 64, dtype=torch.bfloat16), torch.int8,
     "Invalid datatype. Weight must be FP16 or FP32"),
    ("uint8 quant type", lambda: torch.zeros(64, 64, dtype=torch.float16), torch.uint8,
     "Must be int4 or int8 quantization"),
]


@pytest.mark.parametrize("make_weight, quant_type, message", [c[1:] for c in ARGUMENT_CASES],
                         ids=[c[0] for c in ARGUMENT_CASES])
def test_quant_weights_argument_checks(ops, device, make_weight, quant_type, message):
    device.select()
    with pytest.raises(RuntimeError) as error:
        ops.quant_weights(make_weight(), quant_type, True)
    assert str(error.value).splitlines()[0] == message


PREPROCESS_CASES = [
    ("non-contiguous", lambda: torch.zeros(64, 128, dtype=torch.int8).t(), "origin_weight must be contiguous"),
    ("1-D", lambda: torch.zeros(64, dtype=torch.int8), "Invalid dim. The dim of origin_weight should be 2 or 3"),
    ("fp16", lambda: torch.zeros(64, 64, dtype=torch.float16), "Invalid datatype. origin_weight must be INT8"),
]


@pytest.mark.parametrize("make_weight, message", [c[1:] for c in PREPROCESS_CASES],
                         ids=[c[0] for c in PREPROCESS_CASES])
def test_preprocess_weights_argument_checks(ops, device, make_weight, message):
    device.select()
    with pytest.raises(RuntimeError) as error:
        ops.preprocess_weights(make_weight(), False)
    assert str(error.value).splitlines()[0] == message


LAYOUT_REFUSALS = [
    ("sm90", 90, (64, 64), False, r"Unsupported Arch"),
    ("8-bit k odd multiple of 32", 80, (96, 64), False, r"multiple of 64"),
    ("n not a multiple of 64", 75, (64, 32), False,
     r"The number of columns must be a multiple of 64 but the number of columns is 32"),
]


@pytest.mark.parametrize("arch, shape, is_int4, pattern", [c[1:] for c in LAYOUT_REFUSALS],
                         ids=[c[0] for c in LAYOUT_REFUSALS])
def test_layout_refusals_name_the_preprocessor(ops, device, arch, shape, is_int4, pattern):
    device.select(arch)
    with pytest.raises(RuntimeError, match=r"^\[KZ\]\[ERROR\] .*" + pattern +
                       r".* Assertion fail: cutlass_kernels/cutlass_preprocessors\.cc:\d+ \n"):
        ops.preprocess_weights(torch.zeros(shape, dtype=torch.int8), is_int4)


def test_int4_odd_columns_are_refused_before_writing(ops, device):
    device.select()
    with pytest.raises(RuntimeError, match=r"^\[KZ\]\[ERROR\] "):
        ops.quant_weights(torch.ones(64, 65, dtype=torch.float16), torch.quint4x2, True)


@pytest.mark.emulated
@pytest.mark.parametrize("call", ["quant_weights", "preprocess_weights"])
def test_without_device_the_capability_query_fails(ops, device, call):
    device.select("none")
    message = r"^\[KZ\]\[ERROR\] CUDA runtime error: <unknown> utils/cuda_utils\.cc:\d+ \n$"
    with pytest.raises(RuntimeError, match=message):
        if call == "quant_weights":
            ops.quant_weights(torch.ones(64, 64, dtype=torch.float16), torch.int8, False)
        else:
            ops.preprocess_weights(torch.zeros(64, 64, dtype=torch.int8), False)
