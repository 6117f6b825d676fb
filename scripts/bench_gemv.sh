#!/usr/bin/env bash
# The batched GEMV on the emulated 8.0 device: the host cost of one request, then each int8 and
# int4 kernel for 1 to 4 rows and 4096 x 4096 and 4096 x 14336 weights run once with the
# device's counters (DRAM bytes against the ideal, thread-instructions per weight byte, the
# roofline fraction of an 8.0 GPU's bandwidth). `--host-only` skips the counted runs.
source "$(dirname "$0")/common.sh"
kz_setup
kz_build emulated -DKZ_FLAVOUR=EMULATED >/dev/null
"$KZ_BUILD/emulated/benchmarks/bench_gemv" "$@"
