"""The CUDA flavour: on a machine without a GPU it loads and fails cleanly where a GPU is needed."""

import pytest
import torch

pytestmark = pytest.mark.cuda

NO_DEVICE = r"^\[KZ\]\[ERROR\] CUDA runtime error: <unknown> utils/cuda_utils\.cc:\d+ \n$"


@pytest.mark.no_gpu
@pytest.mark.parametrize("quant_type", [torch.int8, torch.quint4x2], ids=["int8", "int4"])
def test_quant_weights_reaches_the_capability_query(ops, quant_type):
    with pytest.raises(RuntimeError, match=NO_DEVICE):
        ops.quant_weights(torch.ones(64, 64, dtype=torch.float16), quant_type, True)


@pytest.mark.no_gpu
def test_preprocess_weights_reaches_the_capability_query(ops):
    with pytest.raises(RuntimeError, match=NO_DEVICE):
        ops.preprocess_weights(torch.zeros(64, 64, dtype=torch.int8), False)


def test_argument_checks_come_before_the_device(ops):
    with pytest.raises(RuntimeError, match="^Invalid datatype. Weight must be FP16 or FP32"):
        ops.quant_weights(torch.ones(64, 64, dtype=torch.bfloat16), torch.int8, True)
