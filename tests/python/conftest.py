"""Shared fixtures: the flavour under test, the operators, and the emulated GPU."""

import os

import pytest
import torch

import _quantization_vorn_7c20f5e  # noqa: F401  (loads the library, registering the operators)

FLAVOUR = os.environ.get("KZ_FLAVOUR", "emulated")
NAMESPACE = "_quantization_vorn_7c20f5e"
SUPPORTED_ARCHS = (70, 72, 75, 80, 86, 89)


def pytest_configure(config):
    config.addinivalue_line("markers", "emulated: needs the emulated device")
    config.addinivalue_line("markers", "cuda: only for the CUDA flavour on a machine without a GPU")


def pytest_collection_modifyitems(config, items):
    skip_other = pytest.mark.skip(reason=f"not for the {FLAVOUR} flavour")
    for item in items:
        if "emulated" in item.keywords and FLAVOUR != "emulated":
            item.add_marker(skip_other)
        if "cuda" in item.keywords and FLAVOUR != "cuda":
            item.add_marker(skip_other)


@pytest.fixture(scope="session")
def ops():
    return getattr(torch.ops, NAMESPACE)


@pytest.fixture
def gpu(monkeypatch):
    """Selects the emulated device's generation: gpu(80), gpu("none")."""

    def select(arch, sm_count=108):
        monkeypatch.setenv("EMUCUDA_ARCH", str(arch))
        monkeypatch.setenv("EMUCUDA_SM_COUNT", str(sm_count))

    return select
