#!/bin/sh
# The controller's cost in instructions (see README.md): the cross-built
# programs under qemu-arm -cpu arm926 with the project's insncount plugin.
#   bench/controller/run-bench.sh NATIVE_BUILD ARM_BUILD [IDLE_SECONDS]
# NATIVE_BUILD holds the driver and the simulated board (bench/controller_bench,
# kvdbank), ARM_BUILD the cross build (bin/, bench/fwwalk_bench).
set -eu
[ $# -ge 2 ] || { echo "usage: $0 NATIVE_BUILD ARM_BUILD [IDLE_SECONDS]" >&2; exit 2; }
native=$(cd "$1" && pwd)
arm=$(cd "$2" && pwd)
seconds=${3:-30}
here=$(cd "$(dirname "$0")" && pwd)
[ -x /usr/bin/qemu-arm ] || { echo "$0: needs qemu-user (the dynamic qemu-arm loads plugins)" >&2; exit 1; }
work="$native/bench/controller"
mkdir -p "$work"
[ -f "$work/include/qemu-plugin.h" ] || "$here/plugin-header.sh" "$work/include"
cc -shared -fPIC -O2 -Wall -Wextra -Werror -I"$work/include" "$here/insncount.c" -o "$work/libinsncount.so"
bench="$native/bench/controller_bench"
echo "== the package walk (fwwalk_bench walk)"
"$bench" "$arm" "$work/libinsncount.so" walk 8 30
echo "== start-up passes (moduleLink against the simulated module bank)"
"$bench" "$arm" "$work/libinsncount.so" startup
echo "== the daemons at idle"
"$bench" "$arm" "$work/libinsncount.so" idle "$seconds"
