"""Shared fixtures: the flavour under test, the operators, and the device a test runs on."""

import contextlib
import os

import pytest
import torch

import _quantization_vorn_7c20f5e  # noqa: F401  (loads the library, registering the operators)

FLAVOUR = os.environ.get("KZ_FLAVOUR", "emulated")
NAMESPACE = "_quantization_vorn_7c20f5e"
# The generations the library serves: the cases of a test that checks every generation.
SERVED_ARCHS = (70, 72, 75, 80, 86, 87, 89)
# The CUDA flavour runs the device tests on a GPU where torch sees one.
GPU = torch.cuda.is_available()


def pytest_configure(config):
    config.addinivalue_line("markers", "emulated: needs the emulated device (its switches, or no device)")
    config.addinivalue_line("markers", "cuda: only for the CUDA flavour")
    config.addinivalue_line("markers", "no_gpu: only where torch sees no GPU")


def pytest_collection_modifyitems(config, items):
    skip_other = pytest.mark.skip(reason=f"not for the {FLAVOUR} flavour")
    skip_gpu = pytest.mark.skip(reason="written for a machine without a GPU, and torch sees one")
    for item in items:
        if "emulated" in item.keywords and FLAVOUR != "emulated":
            item.add_marker(skip_other)
        if "cuda" in item.keywords and FLAVOUR != "cuda":
            item.add_marker(skip_other)
        if "no_gpu" in item.keywords and GPU:
            item.add_marker(skip_gpu)


@pytest.fixture(scope="session")
def ops():
    return getattr(torch.ops, NAMESPACE)


def present_arch():
    """The generation of the current CUDA device, major x 10 + minor."""
    major, minor = torch.cuda.get_device_capability()
    return major * 10 + minor


def describe(arch):
    if arch is None:
        return "a generation the library serves"
    return f"sm{arch}" if arch in SERVED_ARCHS else "a generation the library refuses"


class Device:
    """Where a test's operands live and which generation it checks. On the emulated device
    host tensors stand for device tensors and the test selects the generation; on a GPU
    operands are copied to it, and a case runs only for the GPU's own generation."""

    def __init__(self, monkeypatch):
        self.emulated = FLAVOUR == "emulated"
        if not self.emulated and not GPU:
            pytest.skip("needs a GPU, and torch sees none")
        self._monkeypatch = monkeypatch

    def select(self, arch=None):
        """Checks generation `arch` (major x 10 + minor) and returns the one checked. None: any
        generation the library serves, 8.0 on the emulated device. A generation it refuses (9.0)
        stands on a GPU for every one it refuses. "none": no device, the emulated device only."""
        if self.emulated:
            arch = 80 if arch is None else arch
            self._monkeypatch.setenv("EMUCUDA_ARCH", str(arch))
            self._monkeypatch.setenv("EMUCUDA_SM_COUNT", "108")
            return arch
        present = present_arch()
        if arch is None or arch in SERVED_ARCHS:
            runs = present in SERVED_ARCHS and arch in (None, present)
        else:
            runs = present not in SERVED_ARCHS
        if not runs:
            pytest.skip(f"a case for {describe(arch)}; the GPU is sm{present}")
        return present

    @contextlib.contextmanager
    def switched(self, name, value):
        """Sets one of the emulated device's switches for the block; on a GPU the test skips."""
        if not self.emulated:
            pytest.skip(f"{name} is a switch of the emulated device")
        with self._monkeypatch.context() as patch:
            patch.setenv(name, value)
            yield

    def __call__(self, tensor):
        """`tensor` where the operators read it: itself on the emulated device, a copy on the GPU."""
        return tensor if self.emulated else tensor.cuda()


@pytest.fixture
def device(monkeypatch):
    return Device(monkeypatch)
