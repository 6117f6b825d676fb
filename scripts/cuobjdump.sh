# Sourced by the device-code inspections: finds the toolkit's cuobjdump, sets CUOBJDUMP and puts
# its folder on PATH (cuobjdump disassembles through the nvdisasm beside it).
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
