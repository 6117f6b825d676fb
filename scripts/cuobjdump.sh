# Sourced by the device-code inspections: finds the toolkit's cuobjdump, sets CUOBJDUMP and puts
# its folder on PATH (cuobjdump disassembles through the nvdisasm beside it), and reads what
# they share: the files to inspect and the kernels' register and stack use.
set -euo pipefail

KZ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CUDA_HOME="${CUDA_HOME:-/usr/local/cuda}"

find_cuobjdump() {
  if [ -n "${CUOBJDUMP:-}" ]; then
    echo "$CUOBJDUMP"
  elif [ -x "$CUDA_HOME/bin/cuobjdump" ]; then
    echo "$CUDA_HOME/bin/cuobjdump"
  elif command -v cuobjdump >/dev/null; then
    command -v cuobjdump
  else
    # The project's Python environment carries the toolkit's cuobjdump (nvidia-cuda-cuobjdump).
    "${KZ_PYTHON:-python3}" -c "import glob, os, nvidia; print(glob.glob(os.path.join(nvidia.__path__[0], '*', 'bin', 'cuobjdump'))[0])"
  fi
}

CUOBJDUMP="$(find_cuobjdump)" || { echo "no cuobjdump found (set CUDA_HOME)" >&2; exit 2; }
export PATH="$(dirname "$CUOBJDUMP"):$PATH"

# Sets `files` to the files to inspect: the given ones, or else the objects of the CUDA-flavour
# build in $KZ_BUILD (or ./build/cuda) that `find <test> <pattern>` selects.
# Usage: inspected_files <what> <test> <pattern> [object-or-library...]
inspected_files() {
  local what="$1" test="$2" pattern="$3"
  shift 3
  if [ $# -gt 0 ]; then
    files=("$@")
    return
  fi
  local build="${KZ_BUILD:-$KZ_ROOT/build/cuda}"
  mapfile -t files < <(find "$build" "$test" "$pattern" | sort)
  [ ${#files[@]} -gt 0 ] || { echo "no $what objects under $build; pass files explicitly" >&2; exit 2; }
}

# One line per (target, kernel) of a file: sm, name, registers, stack bytes.
resource_usage() {
  "$CUOBJDUMP" -res-usage "$1" 2>/dev/null | awk '
    /^arch = sm_/ { sub(/^arch = sm_/, ""); sm = $1 + 0; next }
    /Function / { name = $2; sub(/:$/, "", name); next }
    /REG:/ { reg = $1; sub(/REG:/, "", reg); stack = $2; sub(/STACK:/, "", stack); print sm, name, reg, stack }'
}

# The two values a table of "sm name value value" lines holds for one kernel on one target
# (nothing when it has none).
kernel_record() {
  awk -v sm="$2" -v n="$3" '$1 == sm && $2 == n { print $3, $4 }' "$1"
}
