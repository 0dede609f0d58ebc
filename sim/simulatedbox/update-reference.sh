#!/bin/sh
# Writes the engineer's box's reference (simbox --reference) into the manual
# between its markers:  update-reference.sh SIMBOX MANUAL
# (cmake --build build --target manual-reference)
set -e
simbox=$1 manual=$2
ref=$(mktemp) out=$(mktemp)
trap 'rm -f "$ref" "$out"' EXIT
"$simbox" --reference > "$ref"
awk -v ref="$ref" '
  /^<!-- reference: / { print; print ""; while ((getline l < ref) > 0) print l; print ""; skip = 1; next }
  /^<!-- end of the reference -->/ { skip = 0 }
  !skip' "$manual" > "$out"
grep -q '^<!-- end of the reference -->' "$out" || { echo "$manual: no reference markers" >&2; exit 1; }
cat "$out" > "$manual"
echo "$manual: reference written"
