#!/usr/bin/env bash
# Inspects the machine code of the batched GEMV kernels (weight_only_batched_gemv_wrapper) in
# CUDA-flavour objects or libraries, target by target. Every kernel:
#   - reads its weight stream in 16-byte loads that evict first (LDG.E.EF.128);
#   - uses no local memory (no LDL/STL, stack 0) and has no launch bounds (no thread limits,
#     the default register limit of 255);
#   - has a 64-byte parameter block.
# Prints one line per kernel and target with its register count against the design's range for
# its unit and target (a count outside it is reported on the line, not failed), and exits
# non-zero when a check fails. A build's own objects must hold 144 kernels per target built.
#
# Usage: scripts/inspect_gemv_device_code.sh [object-or-library...]
#        (default: the GEMV objects of the CUDA-flavour build in $KZ_BUILD, or ./build/cuda)
source "$(dirname "$0")/cuobjdump.sh"
inspected_files GEMV -name 'weightOnlyBatchedGemv*.cu.o' "$@"

# Registers per thread of each unit's kernels in the design, least-most, per target.
declare -A design_registers=(
  [Bs1Int4b:75]=44-62 [Bs1Int4b:80]=32-42 [Bs1Int4b:86]=38-43 [Bs1Int4b:89]=38-43 [Bs1Int4b:90]=32-44
  [Bs1Int8b:75]=42-54 [Bs1Int8b:80]=34-44 [Bs1Int8b:86]=37-44 [Bs1Int8b:89]=37-44 [Bs1Int8b:90]=34-44
  [Bs2Int4b:75]=64-68 [Bs2Int4b:80]=40-53 [Bs2Int4b:86]=40-51 [Bs2Int4b:89]=40-51 [Bs2Int4b:90]=40-52
  [Bs2Int8b:75]=50-62 [Bs2Int8b:80]=40-50 [Bs2Int8b:86]=43-54 [Bs2Int8b:89]=43-54 [Bs2Int8b:90]=39-50
  [Bs3Int4b:75]=64-72 [Bs3Int4b:80]=59-72 [Bs3Int4b:86]=61-72 [Bs3Int4b:89]=61-72 [Bs3Int4b:90]=61-68
  [Bs3Int8b:75]=60-64 [Bs3Int8b:80]=52-62 [Bs3Int8b:86]=48-62 [Bs3Int8b:89]=48-62 [Bs3Int8b:90]=44-62
  [Bs4Int4b:75]=72-134 [Bs4Int4b:80]=76-148 [Bs4Int4b:86]=72-146 [Bs4Int4b:89]=72-146 [Bs4Int4b:90]=72-144
  [Bs4Int8b:75]=62-71 [Bs4Int8b:80]=52-64 [Bs4Int8b:86]=52-64 [Bs4Int8b:89]=52-64 [Bs4Int8b:90]=52-64
)

tmp="${TMPDIR:-/tmp}/kz_gemv.$$"
trap 'rm -f "$tmp".*' EXIT
status=0
declare -A kernels_per_target=()
for file in "${files[@]}"; do
  # One record per (target, kernel): sm, name, instructions, 16-byte streamed loads, LDL/STL.
  "$CUOBJDUMP" -sass "$file" | awk '
    /code for sm_/ { flush(); sub(/.*code for sm_/, ""); sm = $1 + 0; next }
    /Function : / { flush(); name = $3; count = streamed = local = 0; next }
    /\/\*[0-9a-f]+\*\// && name != "" {
      count++
      if ($0 ~ /LDG\.E\.EF\.128/) streamed++
      if ($0 ~ /[^A-Z](LDL|STL)[ .]/) local++
    }
    function flush() { if (name != "") print sm, name, count, streamed, local; name = "" }
    END { flush() }' > "$tmp.sass"
  resource_usage "$file" > "$tmp.res"
  # Launch bounds and the parameter block, from each kernel's .nv.info section.
  "$CUOBJDUMP" -elf "$file" | awk '
    /^arch = sm_/ { flush(); sub(/^arch = sm_/, ""); sm = $1 + 0; next }
    /^\.nv\.info\./ { flush(); name = substr($0, 10); bounds = 0; params = "?"; maxreg = ""; next }
    /^\./ { flush(); next }
    /Attribute:/ { attribute = $2; next }
    /Value:/ && name != "" {
      if (attribute ~ /EIATTR_(MAX_THREADS|REQNTID|MIN_CTA_PER_SM|MAX_CTA_PER_SM)/) bounds = 1
      if (attribute == "EIATTR_MAXREG_COUNT" && $2 != "0xff") bounds = 1
      if (attribute == "EIATTR_CBANK_PARAM_SIZE") params = $2
      attribute = ""
    }
    function flush() { if (name != "") print sm, name, bounds, params; name = "" }
    END { flush() }' > "$tmp.elf"
  while read -r sm name count streamed local; do
    case "$name" in *weight_only_batched_gemv_wrapper*) ;; *) continue ;; esac
    read -r reg stack < <(kernel_record "$tmp.res" "$sm" "$name") ||
      { reg="?"; stack=0; }
    read -r bounds params < <(kernel_record "$tmp.elf" "$sm" "$name") ||
      { bounds=1; params="?"; }
    # The mangled name ends in the template arguments ... ELi<groups>ELi<batch>ELi<threads>EEEv.
    width="$(echo "$name" | grep -oE 'WeightOnlyQuantTypeE[01]' | grep -oE '[01]$')"
    [ "$width" = 0 ] && width=Int4b || width=Int8b
    batch="$(echo "$name" | grep -oE 'ELi[0-9]+ELi[0-9]+EEEv' | grep -oE 'Li[0-9]+' | sed -n 1p | tr -d 'Li')"
    unit="Bs${batch}${width}"
    variant="$(echo "$name" | grep -oE 'WeightOnly(PerChannel|GroupWiseILi[0-9]+E)' | sed 's/WeightOnlyGroupWiseILi\([0-9]*\)E/gs\1/; s/WeightOnlyPerChannel/pc/')"
    flags="$(echo "$name" | grep -oE '(ELb[01]){3}' | tr -d 'ELb')"
    kernels_per_target[$sm]=$(( ${kernels_per_target[$sm]:-0} + 1 ))
    label="sm_$sm $unit $variant flags=$flags"
    problems=""
    [ "$streamed" -gt 0 ] || problems+=" no-16-byte-weight-loads"
    [ "$local" -eq 0 ] || problems+=" local-memory($local)"
    [ "$stack" -eq 0 ] || problems+=" stack($stack)"
    [ "$bounds" -eq 0 ] || problems+=" launch-bounds"
    [ "$params" = 0x40 ] || problems+=" parameter-block($params)"
    range="${design_registers[$unit:$sm]:-?}"
    registers="$reg registers"
    if [ "$range" != "?" ] && [ "$reg" != "?" ] && { [ "$reg" -lt "${range%-*}" ] || [ "$reg" -gt "${range#*-}" ]; }; then
      registers+=", outside the design's $range"
    fi
    result="$count instructions, $streamed 16-byte weight loads, $registers"
    if [ -n "$problems" ]; then
      echo "FAIL $label: $result:$problems"
      status=1
    else
      echo "ok   $label: $result"
    fi
  done < "$tmp.sass"
done
# A build's own objects hold all 144 kernels for each target it builds.
if [ $# -eq 0 ]; then
  [ ${#kernels_per_target[@]} -gt 0 ] || { echo "FAIL: no GEMV kernels"; status=1; }
  for sm in "${!kernels_per_target[@]}"; do
    if [ "${kernels_per_target[$sm]}" -ne 144 ]; then
      echo "FAIL sm_$sm: ${kernels_per_target[$sm]} GEMV kernels, not 144"
      status=1
    fi
  done
fi
exit $status
