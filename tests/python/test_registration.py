"""The module entry and the registration of the four operators."""

import os
import subprocess
import sys

import pytest
import torch

from conftest import FLAVOUR, NAMESPACE

SCHEMAS = {
    "w8_a16_gemm": "w8_a16_gemm(Tensor input, Tensor weight, Tensor scale) -> Tensor",
    "w8_a16_gemm_": "w8_a16_gemm_(Tensor input, Tensor weight, Tensor scale, Tensor! output,int m, int n, int k) -> Tensor",
    "preprocess_weights": "preprocess_weights(Tensor origin_weight, bool is_int4) -> Tensor",
    "quant_weights": "quant_weights(Tensor origin_weight, ScalarType quant_type,bool return_unprocessed_quantized_tensor)"
                     " -> Tensor[]",
}

# The GEMM operators answer the CPU key too where host tensors stand for device tensors.
DISPATCH_KEYS = {
    "w8_a16_gemm": {"CUDA": True, "CPU": FLAVOUR == "emulated"},
    "w8_a16_gemm_": {"CUDA": True, "CPU": FLAVOUR == "emulated"},
    "preprocess_weights": {"CUDA": False, "CPU": True},
    "quant_weights": {"CUDA": False, "CPU": True},
}


def test_module_is_empty():
    import _quantization_vorn_7c20f5e as module

    assert module.__name__ == NAMESPACE
    assert [name for name in dir(module) if not name.startswith("__")] == []
    assert module.__file__.endswith(".abi3.so")


@pytest.mark.parametrize("name", SCHEMAS)
def test_schema(ops, name):
    expected = torch._C.parse_schema(f"{NAMESPACE}::{SCHEMAS[name]}")
    assert str(getattr(ops, name).default._schema) == str(expected)


def test_output_of_w8_a16_gemm_is_written_in_place(ops):
    output = ops.w8_a16_gemm_.default._schema.arguments[3]
    assert output.name == "output" and output.alias_info.is_write


@pytest.mark.parametrize("name", DISPATCH_KEYS)
def test_dispatch_keys(name):
    for key, expected in DISPATCH_KEYS[name].items():
        assert torch._C._dispatch_has_kernel_for_dispatch_key(f"{NAMESPACE}::{name}", key) == expected, key


def test_loading_the_library_alone_registers_the_operators():
    import _quantization_vorn_7c20f5e as module

    script = (
        "import sys, torch\n"
        "torch.ops.load_library(sys.argv[1])\n"
        "ns = torch.ops._quantization_vorn_7c20f5e\n"
        "print(sorted(n for n in ('w8_a16_gemm', 'w8_a16_gemm_', 'preprocess_weights', 'quant_weights')"
        " if hasattr(ns, n)))\n"
        "print('_quantization_vorn_7c20f5e' in sys.modules)\n")
    result = subprocess.run([sys.executable, "-c", script, module.__file__], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": ""}, check=True)
    assert result.stdout.splitlines() == [
        "['preprocess_weights', 'quant_weights', 'w8_a16_gemm', 'w8_a16_gemm_']", "False"]


@pytest.mark.cuda
@pytest.mark.parametrize("name, args", [
    ("w8_a16_gemm", lambda: (torch.zeros(8, 64, dtype=torch.half), torch.zeros(64, 64, dtype=torch.int8),
                             torch.zeros(64, dtype=torch.half))),
    ("w8_a16_gemm_", lambda: (torch.zeros(8, 64, dtype=torch.half), torch.zeros(64, 64, dtype=torch.int8),
                              torch.zeros(64, dtype=torch.half), torch.zeros(8, 64, dtype=torch.half), 8, 64, 64)),
])
def test_gemm_operators_have_no_cpu_kernel(ops, name, args):
    with pytest.raises(NotImplementedError, match=r"Could not run '_quantization_vorn_7c20f5e::" + name +
                       r"' with arguments from the 'CPU' backend"):
        getattr(ops, name)(*args())
