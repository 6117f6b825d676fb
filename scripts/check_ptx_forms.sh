#!/usr/bin/env bash
# Lists every instruction form in the PTX of an emulated build's library module (nvcc's images
# and the embedded 7.0 stand-ins), with its count, and fails (exit 1) if the executor cannot
# decode one: each such function is listed.
#
# Usage: scripts/check_ptx_forms.sh [build-dir [object-or-library...]]
#        (default: $KZ_BUILD/emulated, or ./build/emulated, and its Python extension module)
set -euo pipefail

KZ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${KZ_BUILD:-$KZ_ROOT/build}/emulated}"
shift $(($# > 0 ? 1 : 0))

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find "$build/torch-ext" -maxdepth 1 -name '_quantization_vorn_*.so')
  [ ${#files[@]} -gt 0 ] || { echo "no extension module under $build/torch-ext; pass files explicitly" >&2; exit 2; }
fi

if ! log="$(cmake --build "$build" --target ptx_forms 2>&1)"; then
  echo "$log" >&2
  exit 2
fi
"$build/emulated_device/ptx_forms" "${files[@]}"
