#!/usr/bin/env bash
# Benchmarks on the emulated device: the weight operators (8.0) on one thread and on all cores (or the
# thread counts in KZ_BENCH_THREADS, e.g. 1,8,15), and the host cost of a GEMM request.
source "$(dirname "$0")/common.sh"
kz_setup
kz_build emulated -DKZ_FLAVOUR=EMULATED >/dev/null
EMUCUDA_ARCH="${EMUCUDA_ARCH:-80}" PYTHONPATH="$KZ_BUILD/emulated/torch-ext" \
  "$KZ_PYTHON" "$KZ_ROOT/scripts/bench_weights.py"
"$KZ_BUILD/emulated/benchmarks/bench_gemm_host_cost"
