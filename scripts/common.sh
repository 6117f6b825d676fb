# Shared by the project's scripts: where things live and how the environment is made.
set -euo pipefail

KZ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KZ_BUILD="${KZ_BUILD:-$KZ_ROOT/build}"
KZ_JOBS="${KZ_JOBS:-$(nproc)}"
export CUDA_HOME="${CUDA_HOME:-/usr/local/cuda}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/quantization_vorn/ccache}"

kz_venv_dir() {
  local digest
  digest="$(cat "$KZ_ROOT/requirements.txt" "$KZ_ROOT/requirements-headers.txt" | sha256sum | cut -c1-12)"
  echo "${KZ_VENV:-$HOME/.cache/quantization_vorn/venv-$digest}"
}

# Debian packages the build needs; installed only where missing.
kz_install_system_packages() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  command -v g++ >/dev/null || missing+=(g++)
  command -v ccache >/dev/null || missing+=(ccache)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing ${missing[*]}"
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  if [ ! -x "$CUDA_HOME/bin/nvcc" ]; then
    echo "no CUDA toolkit at $CUDA_HOME (set CUDA_HOME)" >&2
    return 1
  fi
}

# The pinned Python environment, made once and reused while the pins stay the same.
kz_ensure_venv() {
  local venv
  venv="$(kz_venv_dir)"
  if [ ! -f "$venv/.complete" ]; then
    echo "creating the Python environment in $venv"
    rm -rf "$venv"
    python3 -m venv "$venv"
    "$venv/bin/pip" install -q -r "$KZ_ROOT/requirements.txt"
    "$venv/bin/pip" install -q --no-deps -r "$KZ_ROOT/requirements-headers.txt"
    touch "$venv/.complete"
  fi
  KZ_PYTHON="$venv/bin/python"
}

# Configures (once) and builds one flavour into $KZ_BUILD/<name>; only $KZ_TARGETS if set.
kz_build() {
  local name="$1"
  shift
  local dir="$KZ_BUILD/$name"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$KZ_ROOT" -B "$dir" -G Ninja -DPython3_EXECUTABLE="$KZ_PYTHON" \
      -DCMAKE_CUDA_COMPILER="$CUDA_HOME/bin/nvcc" "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$KZ_JOBS" ${KZ_TARGETS:+--target $KZ_TARGETS}
}

# Whether torch sees a GPU: the CUDA flavour then runs on it.
kz_gpu_present() {
  "$KZ_PYTHON" -c "import torch, sys; sys.exit(0 if torch.cuda.is_available() else 1)"
}

# Builds only the Python module and what it links, none of the tests: kz_build's arguments.
kz_build_module() {
  KZ_TARGETS=_quantization_vorn_7c20f5e kz_build "$@"
}

# The CUDA flavour's module with device code for the GPU present only: in a folder of its own,
# as scripts/test.sh builds build/cuda for 8.0.
kz_build_native_module() {
  kz_build_module cuda-native -DKZ_FLAVOUR=CUDA -DCMAKE_CUDA_ARCHITECTURES=native
}

kz_setup() {
  kz_install_system_packages
  kz_ensure_venv
}
