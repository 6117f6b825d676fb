#!/usr/bin/env bash
# The main job, on the GPU with the CUDA flavour where there is one, else on the emulated device.
source "$(dirname "$0")/common.sh"
kz_setup
if "$KZ_PYTHON" -c "import torch, sys; sys.exit(0 if torch.cuda.is_available() else 1)"; then
  flavour=cuda
  kz_build cuda -DKZ_FLAVOUR=CUDA >/dev/null
else
  flavour=emulated
  kz_build emulated -DKZ_FLAVOUR=EMULATED >/dev/null
fi
echo "running on the $flavour flavour"
PYTHONPATH="$KZ_BUILD/$flavour/torch-ext" "$KZ_PYTHON" "$KZ_ROOT/scripts/demo.py"
