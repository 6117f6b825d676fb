#!/usr/bin/env bash
# Builds both flavours (and the sanitizer build) and runs every test. CI builds the CUDA flavour
# for 8.0 only and sanitizes the tests that need no kernel: on a two-core machine the full builds
# would not fit its time (`pip install .` builds every target). Where torch sees a GPU, the CUDA
# flavour's Python tests run on it, against the module built for it.
source "$(dirname "$0")/common.sh"
kz_setup

start=$SECONDS
kz_build emulated -DKZ_FLAVOUR=EMULATED
KZ_TARGETS=kz_host_tests kz_build emulated-asan -DKZ_FLAVOUR=EMULATED -DKZ_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
kz_build cuda -DKZ_FLAVOUR=CUDA -DCMAKE_CUDA_ARCHITECTURES=80-real
if kz_gpu_present; then
  kz_build_native_module
  cuda_build=cuda-native
else
  cuda_build=cuda
fi
echo "build: $((SECONDS - start)) s"

start=$SECONDS
if KZ_PYTHON="$KZ_PYTHON" KZ_BUILD="$KZ_BUILD/cuda" "$KZ_ROOT/scripts/inspect_device_code.sh" \
    > "$KZ_BUILD/device_code.txt"; then
  echo "device code: $(grep -c '^ok' "$KZ_BUILD/device_code.txt") kernel bodies as expected ($((SECONDS - start)) s)"
else
  grep -v '^ok' "$KZ_BUILD/device_code.txt"
  exit 1
fi

# An instruction form the executor cannot run fails the run, after the tests have said more.
start=$SECONDS
forms_ok=true
if "$KZ_ROOT/scripts/check_ptx_forms.sh" "$KZ_BUILD/emulated" > "$KZ_BUILD/ptx_forms.txt"; then
  echo "ptx forms: $(tail -n 1 "$KZ_BUILD/ptx_forms.txt") ($((SECONDS - start)) s)"
else
  grep -v '^ *[0-9]' "$KZ_BUILD/ptx_forms.txt" || true
  forms_ok=false
fi

start=$SECONDS
ctest --test-dir "$KZ_BUILD/emulated" -j "$KZ_JOBS" --output-on-failure
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$KZ_BUILD/emulated-asan" -L host -j "$KZ_JOBS" --output-on-failure
# The Python tests of one flavour against one build folder.
python_tests() {
  KZ_FLAVOUR="$1" PYTHONPATH="$KZ_BUILD/$2/torch-ext" "$KZ_PYTHON" -m pytest -q -p no:cacheprovider "$KZ_ROOT/tests/python"
}
python_tests emulated emulated
python_tests cuda "$cuda_build"
echo "tests: $((SECONDS - start)) s"
$forms_ok || { echo "the built PTX has instruction forms the executor cannot run (see above)" >&2; exit 1; }
