#!/usr/bin/env bash
# The main job, on the GPU with the CUDA flavour where there is one, else on the emulated device.
source "$(dirname "$0")/common.sh"
kz_setup
if "$KZ_PYTHON" -c "import torch, sys; sys.exit(0 if torch.cuda.is_available() else 1)"; then
  # Device code for the GPU present only; in a folder of its own, as scripts/test.sh builds the
  # CUDA flavour for 8.0.
  flavour=cuda build=cuda-native options=(-DKZ_FLAVOUR=CUDA -DCMAKE_CUDA_ARCHITECTURES=native)
else
  flavour=emulated build=emulated options=(-DKZ_FLAVOUR=EMULATED)
fi
# The Python module and what it links, none of the tests.
KZ_TARGETS=_quantization_vorn_7c20f5e kz_build "$build" "${options[@]}" >/dev/null
echo "running on the $flavour flavour"
PYTHONPATH="$KZ_BUILD/$build/torch-ext" "$KZ_PYTHON" "$KZ_ROOT/scripts/demo.py"
