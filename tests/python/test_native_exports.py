"""Native entry points that the library exports for other native code."""

import ctypes

import pytest

import _quantization_vorn_7c20f5e as module

LIBRARY = ctypes.CDLL(module.__file__)


@pytest.mark.parametrize("m, n, k, expected", [
    (1, 1, 0, 28),
    (33, 129, 0, 112),
    (0, 0, 0, 0),
    (32, 128, 4096, 28),
    (4096, 4096, 7, 128 * 32 * 28),
])
def test_workspace_size_counts_28_bytes_per_32_by_128_tile(m, n, k, expected):
    get_workspace_size = LIBRARY._Z16getWorkspaceSizeiii  # getWorkspaceSize(int, int, int)
    get_workspace_size.restype = ctypes.c_int
    assert get_workspace_size(m, n, k) == expected
