#!/usr/bin/env bash
# Benchmarks of the weight operators on the emulated 8.0 device.
source "$(dirname "$0")/common.sh"
kz_setup
kz_build emulated -DKZ_FLAVOUR=EMULATED >/dev/null
EMUCUDA_ARCH="${EMUCUDA_ARCH:-80}" PYTHONPATH="$KZ_BUILD/emulated/torch-ext" \
  "$KZ_PYTHON" "$KZ_ROOT/scripts/bench_weights.py"
