#!/usr/bin/env bash
# Inspects the machine code of the mixed-precision GEMM kernels (cutlass::Kernel2 over
# GemmFpAIntB, and over GemmFpAIntBWithBroadcast for the fused residual GEMM) in CUDA-flavour
# objects or libraries, target by target:
#   - in the code of the kernel's own generation (Sm75 kernels in sm_75, Sm80 kernels in sm_8x)
#     the body multiplies on tensor cores (HMMA); on sm_8x its main loop copies asynchronously
#     (LDGSTS); it uses no local memory (no spills: no LDL/STL, stack 0);
#   - in every other target, and in all of sm_90, the body is empty: no HMMA, a few instructions.
# Prints one line per kernel and target, the register count of every full body, and exits
# non-zero when a check fails.
# The batched GEMV kernels are inspected after them (scripts/inspect_gemv_device_code.sh).
#
# Usage: scripts/inspect_device_code.sh [object-or-library...]
#        (default: the objects of the CUDA-flavour build in $KZ_BUILD, or ./build/cuda)
source "$(dirname "$0")/cuobjdump.sh"
inspected_files GEMM -iname 'fpA_intB_gemm*.cu.o' "$@"

# Largest instruction count of an empty body (EXIT, the trailing BRA and alignment NOPs).
max_empty=16
status=0
for file in "${files[@]}"; do
  # One record per (target, kernel): sm, generation tag, instructions, HMMA, LDGSTS, LDL/STL.
  "$CUOBJDUMP" -sass "$file" | awk '
    /code for sm_/ { flush(); sub(/.*code for sm_/, ""); sm = $1 + 0; next }
    /Function : / { flush(); name = $3; count = hmma = ldgsts = local = 0; next }
    /\/\*[0-9a-f]+\*\// && name != "" {
      count++
      if ($0 ~ /HMMA/) hmma++
      if ($0 ~ /LDGSTS/) ldgsts++
      if ($0 ~ /[^A-Z](LDL|STL)[ .]/) local++
    }
    function flush() { if (name != "") print sm, name, count, hmma, ldgsts, local; name = "" }
    END { flush() }' > "${TMPDIR:-/tmp}/kz_sass.$$"
  resource_usage "$file" > "${TMPDIR:-/tmp}/kz_res.$$"
  while read -r sm name count hmma ldgsts local; do
    case "$name" in *GemmFpAIntB*) ;; *) continue ;; esac
    # Read from the mangled name: the kernel type ends in its architecture tag (and `true` for
    # the split-K GemmFpAIntB).
    generation="$(echo "$name" | grep -oE 'Sm[0-9]+E(Lb1E)?EEEEvNT_6ParamsE$' | grep -oE '^Sm[0-9]+')" || generation=unknown
    read -r reg stack < <(kernel_record "${TMPDIR:-/tmp}/kz_res.$$" "$sm" "$name") ||
      { reg="?"; stack=0; }
    case "$sm" in
      7[0-4]) own=Sm70 ;; 7[5-9]) own=Sm75 ;; 8[0-9]) own=Sm80 ;; *) own=none ;;
    esac
    weight="$(echo "$name" | grep -q 'integer_subbyteILi4ELb0E' && echo int4 || echo int8)"
    tile="$(echo "$name" | grep -oE 'GemmShapeILi[0-9]+ELi128ELi64E' | head -1 | grep -oE 'Li[0-9]+' | head -1 | tr -d 'Li')"
    label="sm_$sm $generation $weight TBm=$tile"
    problems=""
    if [ "$generation" = "$own" ]; then
      [ "$hmma" -gt 0 ] || problems+=" no-HMMA"
      if [ "$own" = Sm80 ]; then [ "$ldgsts" -gt 0 ] || problems+=" no-LDGSTS"; fi
      [ "$local" -eq 0 ] || problems+=" local-memory($local)"
      [ "$stack" -eq 0 ] || problems+=" stack($stack)"
      result="body: $count instructions, $hmma HMMA, $ldgsts LDGSTS, $reg registers"
    else
      [ "$hmma" -eq 0 ] || problems+=" HMMA-in-empty-body"
      [ "$count" -le "$max_empty" ] || problems+=" body-not-empty($count)"
      result="empty: $count instructions"
    fi
    if [ -n "$problems" ]; then
      echo "FAIL $label: $result:$problems"
      status=1
    else
      echo "ok   $label: $result"
    fi
  done < "${TMPDIR:-/tmp}/kz_sass.$$"
  rm -f "${TMPDIR:-/tmp}/kz_sass.$$" "${TMPDIR:-/tmp}/kz_res.$$"
done
# The batched GEMV's kernels, in the same build or files.
"$KZ_ROOT/scripts/inspect_gemv_device_code.sh" "$@" || status=1
exit $status
