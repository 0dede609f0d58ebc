#!/bin/sh
# The package walk on the box's terms, in one run (needs root: it mounts a
# tmpfs and makes a memory cgroup):
#   (a) the largest one-child package walked in a 64 MiB memory cgroup whose
#       /tmp is a tmpfs charged to it, and what happens to larger ones
#       (refused by the walk, or killed);
#   (b) walk throughput against `cat` of the package into a file (tmpfs);
#   (c) the walk's peak anonymous memory for children of 2, 8 and 32 MiB.
#   bench/moduleFwUpdate/run-bench.sh BUILD_DIR [RUNS]
set -eu
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [RUNS]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0: needs root (tmpfs mount, memory cgroup)" >&2; exit 2; }
build=$(cd "$1" && pwd)
runs=${2:-5}
walk="$build/bench/fwwalk_bench"
MiB=1048576
LIMIT_MIB=64

root=$(mktemp -d "${TMPDIR:-/tmp}/fwwalk-bench.XXXXXX")
work="$root/work"
cg=""
cleanup() {
  if [ -n "$cg" ] && [ -d "$cg" ]; then
    while read -r pid; do echo "$pid" > "$cg_parent/cgroup.procs" 2>/dev/null || true; done < "$cg/cgroup.procs"
    rmdir "$cg" 2>/dev/null || true
  fi
  umount "$root/tmp" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT INT TERM
mkdir -p "$root/tmp" "$work"
mount -t tmpfs -o size=512m fwwalk-bench "$root/tmp"
export BOX_ROOT="$root" BOX_LOG_LEVELS=4
"$build/bin/boxctl" factory set ProductID KVD-4X

# ---- the memory cgroup: v2 when its memory controller is there, else v1 --
if grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  cg_parent=/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)
  cg="$cg_parent/fwwalk-bench.$$"
  mkdir "$cg"
  echo $((LIMIT_MIB * MiB)) > "$cg/memory.max"
  echo 0 > "$cg/memory.swap.max" 2>/dev/null || true
  cgversion=v2
else
  mnt=$(awk '$9 == "cgroup" && $NF ~ /(^|,)memory(,|$)/ { print $5; exit }' /proc/self/mountinfo)
  [ -n "$mnt" ] || { echo "$0: no memory cgroup controller" >&2; exit 2; }
  cg_parent="$mnt$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)"
  cg_parent=${cg_parent%/}
  cg="$cg_parent/fwwalk-bench.$$"
  mkdir "$cg"
  echo $((LIMIT_MIB * MiB)) > "$cg/memory.limit_in_bytes"
  echo $((LIMIT_MIB * MiB)) > "$cg/memory.memsw.limit_in_bytes" 2>/dev/null || true
  cgversion=v1
fi

# A one-child package of N MiB of random data (built outside the cgroup).
package() { # MIB OUT
  head -c $(($1 * MiB)) /dev/urandom > "$work/child"
  "$build/bin/fwpkg" create "$2" --child "$work/child" >/dev/null
  rm -f "$work/child"
}

# One walk inside the cgroup: the package is stored in the tmpfs by a
# process of the cgroup (so its pages are charged there), then walked.
# Prints accepted / refused / killed.
walk_in_cgroup() { # PACKAGE
  rm -f "$root/tmp/fw1830.bin" "$root/tmp/LPC1830.BIN"
  set +e
  sh -c 'echo $$ > "$1/cgroup.procs" && cat "$2" > "$3/tmp/fw1830.bin" && exec "$4" walk >/dev/null 2>"$3/walk.err"' \
    sh "$cg" "$1" "$root" "$walk"
  rc=$?
  set -e
  rm -f "$root/tmp/fw1830.bin" "$root/tmp/LPC1830.BIN"
  case $rc in
    0) echo accepted ;;
    1) echo "refused: $(grep -o 'module image of.*available)' "$root/walk.err" || head -c 200 "$root/walk.err")" ;;
    137) echo "killed (SIGKILL, out of memory)" ;;
    *) echo "ended with status $rc" ;;
  esac
}

echo "== (a) one-child packages in a $LIMIT_MIB MiB memory cgroup ($cgversion), /tmp a tmpfs charged to it"
largest=0
for mib in 20 24 26 27 28 29 30 31 32 33 34 36 40; do
  package "$mib" "$work/pkg"
  outcome=$(walk_in_cgroup "$work/pkg")
  echo "  child of $mib MiB: $outcome"
  case $outcome in accepted) largest=$mib ;; esac
done
rm -f "$work/pkg"
echo "  largest accepted: $largest MiB (goal >= 28 MiB)"

echo "== (b) throughput: a 64 MiB package (two children of 32 MiB) in the tmpfs"
head -c $((32 * MiB)) /dev/urandom > "$work/a"
head -c $((32 * MiB)) /dev/urandom > "$work/b"
pkg="$root/tmp/fw1830.bin"
"$build/bin/fwpkg" create "$pkg" --child "$work/a" --child "$work/b" >/dev/null
rm -f "$work/a" "$work/b"
size=$(stat -c %s "$pkg")
# Both timed the same way: a process started, its wall time and its CPU
# time (user + system); best of RUNS, the two runs side by side.
min() { echo "if ($1 < $2) $1 else $2" | bc -l; }
best_cat=999 best_walk=999 best_cat_cpu=999 best_walk_cpu=999
i=0
while [ $i -lt "$runs" ]; do
  rm -f "$root/tmp/copy" "$root/tmp/LPC1830.BIN"
  set -- $("$walk" time "$root/tmp/copy" cat "$pkg")
  cw=$1 cc=$2
  rm -f "$root/tmp/copy" "$root/tmp/LPC1830.BIN"
  set -- $("$walk" time /dev/null "$walk" walk)
  ww=$1 wc=$2
  [ "$3" = 0 ] || { echo "walk failed" >&2; exit 1; }
  best_cat=$(min "$cw" "$best_cat"); best_cat_cpu=$(min "$cc" "$best_cat_cpu")
  best_walk=$(min "$ww" "$best_walk"); best_walk_cpu=$(min "$wc" "$best_walk_cpu")
  echo "  run $((i + 1)): cat>file ${cw}s (cpu ${cc}s)  walk ${ww}s (cpu ${wc}s)"
  i=$((i + 1))
done
echo "  cat to a file: $(echo "$size / $best_cat / $MiB" | bc) MiB/s wall, $(echo "$size / $best_cat_cpu / $MiB" | bc) MiB/s of CPU (best of $runs)"
echo "  walk:          $(echo "$size / $best_walk / $MiB" | bc) MiB/s wall, $(echo "$size / $best_walk_cpu / $MiB" | bc) MiB/s of CPU (best of $runs)"
echo "  throughput ratio walk/(cat to a file): $(echo "scale=2; $best_cat / $best_walk" | bc -l) wall, $(echo "scale=2; $best_cat_cpu / $best_walk_cpu" | bc -l) CPU (the walk reads each child twice: once to check it, once to save it)"
rm -f "$pkg" "$root/tmp/LPC1830.BIN"

echo "== (c) the walk's anonymous memory (RssAnon sampled every 100 us)"
for mib in 2 8 32; do
  package "$mib" "$pkg"
  set -- $("$walk" walk --sample)
  [ "$2" = 1 ] || { echo "walk failed" >&2; exit 1; }
  echo "  child of $mib MiB: RssAnon before ${3} KiB, peak ${4} KiB (walk's own: $(($4 - $3)) KiB); peak RSS ${5} KiB"
  rm -f "$pkg" "$root/tmp/LPC1830.BIN"
done
echo "  goal: the walk's own anonymous memory under 1024 KiB whatever the child's size"
