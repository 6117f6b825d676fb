#!/usr/bin/env bash
# The main job, on the GPU with the CUDA flavour where there is one, else on the emulated device.
source "$(dirname "$0")/common.sh"
kz_setup
if kz_gpu_present; then
  flavour=cuda build=cuda-native
  kz_build_native_module >/dev/null
else
  flavour=emulated build=emulated
  kz_build_module emulated -DKZ_FLAVOUR=EMULATED >/dev/null
fi
echo "running on the $flavour flavour"
PYTHONPATH="$KZ_BUILD/$build/torch-ext" "$KZ_PYTHON" "$KZ_ROOT/scripts/demo.py"
