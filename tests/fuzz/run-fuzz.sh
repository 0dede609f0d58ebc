#!/bin/sh
# Runs the package walk fuzzer for a bounded time.
#   tests/fuzz/run-fuzz.sh BUILD_DIR SECONDS
# BUILD_DIR is configured here with clang and BOX_FUZZ=ON (the same as
#   CC=clang CXX=clang++ cmake -S . -B BUILD_DIR -DBOX_FUZZ=ON
#   cmake --build BUILD_DIR --target fwwalk_fuzz fwpkg)
# and brought up to date before the run. Seeds are built with fwpkg; an
# input that crashes is left in BUILD_DIR/fuzz/ (crash-*), and the run fails.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 BUILD_DIR SECONDS" >&2; exit 2; }
src=$(cd "$(dirname "$0")/../.." && pwd)
CC=clang CXX=clang++ cmake -S "$src" -B "$1" -DBOX_FUZZ=ON -DBOX_WERROR=ON >/dev/null
cmake --build "$1" -j "$(nproc)" --target fwwalk_fuzz fwpkg >/dev/null
build=$(cd "$1" && pwd)
seconds=$2
fuzzer="$build/fuzz/fwwalk_fuzz"
fwpkg="$build/bin/fwpkg"
[ -x "$fuzzer" ] || { echo "$0: $fuzzer not built (BOX_FUZZ=ON, target fwwalk_fuzz)" >&2; exit 2; }
[ -x "$fwpkg" ] || { echo "$0: $fwpkg not built" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fwwalk-seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT
corpus="$work/corpus"
mkdir -p "$corpus"
printf 'module image data' > "$work/a"
printf 'second child' > "$work/b"
printf 'controller' > "$work/nuc"
"$fwpkg" create "$corpus/one" --child "$work/a"
"$fwpkg" create "$corpus/two" --child "$work/a" --child "$work/b" --name x.bin
"$fwpkg" create "$corpus/ctl" --child "$work/nuc" --cpu NUC977 --child "$work/b" --name kvd.bin
"$fwpkg" create "$corpus/odd" --child "$work/a" --name a --child "$work/b" --name b --checksum 7
"$fwpkg" create "$corpus/bad" --child "$work/a" --child "$work/b" --encrypt 1
"$fwpkg" create "$corpus/slash" --child "$work/a" --name ../outside
# Sparse large children (see fuzz_walk.cpp): the input holds the first 17
# bytes of a child that declares 2 MiB (module) or 3 MiB (controller).
sparse() { # FILE HEADER_OFFSET SIZE_BYTES
  printf "$3" | dd of="$1" bs=1 seek=$(($2 + 8)) conv=notrunc 2>/dev/null
  printf 'S\021\000\000\000' | dd of="$1" bs=1 seek=$(($2 + 158)) conv=notrunc 2>/dev/null
}
"$fwpkg" create "$corpus/big" --child "$work/a"
sparse "$corpus/big" 0 '\000\000\040\000'
"$fwpkg" create "$corpus/bigtwo" --child "$work/a" --cpu NUC977 --child "$work/a" --name kvd.bin
sparse "$corpus/bigtwo" 0 '\000\000\060\000'
sparse "$corpus/bigtwo" 273 '\000\000\040\000'

cd "$build/fuzz"
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus"
