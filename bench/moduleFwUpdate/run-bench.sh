#!/bin/sh
# The package walk against cat: a 64 MiB package of two 32 MiB module
# children, read from the page cache.
#   bench/moduleFwUpdate/run-bench.sh BUILD_DIR [RUNS]
set -eu
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [RUNS]" >&2; exit 2; }
build=$(cd "$1" && pwd)
runs=${2:-5}
root=$(mktemp -d "${TMPDIR:-/tmp}/fwwalk-bench.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/tmp" "$root/work"
export BOX_ROOT="$root" BOX_LOG_LEVELS=4
"$build/bin/boxctl" factory set ProductID KVD-4X
head -c 33554432 /dev/urandom > "$root/work/a"
head -c 33554432 /dev/urandom > "$root/work/b"
pkg="$root/tmp/fw1830.bin"
"$build/bin/fwpkg" create "$pkg" --child "$root/work/a" --child "$root/work/b" >/dev/null
rm -f "$root/work/a" "$root/work/b"
size=$(stat -c %s "$pkg")
cat "$pkg" > /dev/null

now() { date +%s.%N; }
best_cat=999 best_copy=999 best_walk=999 peak=0
i=0
while [ $i -lt "$runs" ]; do
  t0=$(now); cat "$pkg" > /dev/null; t1=$(now)
  c=$(echo "$t1 - $t0" | bc -l)
  # The same work as the walk's floor: read the package, write a file.
  rm -f "$root/tmp/copy"
  t0=$(now); cat "$pkg" > "$root/tmp/copy"; t1=$(now)
  k=$(echo "$t1 - $t0" | bc -l)
  rm -f "$root/tmp/copy"
  set -- $("$build/bench/fwwalk_bench")
  w=$1 rss=$2
  [ "$3" = 1 ] || { echo "walk failed" >&2; exit 1; }
  best_cat=$(echo "if ($c < $best_cat) $c else $best_cat" | bc -l)
  best_copy=$(echo "if ($k < $best_copy) $k else $best_copy" | bc -l)
  best_walk=$(echo "if ($w < $best_walk) $w else $best_walk" | bc -l)
  [ "$rss" -gt "$peak" ] && peak=$rss
  echo "run $((i + 1)): cat ${c}s  cat>file ${k}s  walk ${w}s  walk peak RSS ${rss} KiB"
  i=$((i + 1))
done
mib=1048576
echo "package: $size bytes (two children of 32 MiB)"
echo "cat : $(echo "$size / $best_cat / $mib" | bc) MiB/s (best of $runs)"
echo "cat to a file: $(echo "$size / $best_copy / $mib" | bc) MiB/s (best of $runs)"
echo "walk: $(echo "$size / $best_walk / $mib" | bc) MiB/s (best of $runs)"
echo "throughput ratio walk/cat: $(echo "scale=2; $best_cat / $best_walk" | bc -l) (goal >= 0.80)"
echo "throughput ratio walk/(cat to a file): $(echo "scale=2; $best_copy / $best_walk" | bc -l)"
echo "peak RSS: $peak KiB; largest child + 4 MiB = $((32768 + 4096)) KiB"
