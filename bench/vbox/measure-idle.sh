#!/bin/sh
# Runs in the virtual box's guest: each daemon's RSS, CPU time, read/write
# system calls (the kernel's syscr/syscw counters: read- and write-type
# calls) and context switches (every blocking call: select and sleep
# time-outs) over SECONDS, and the free memory.
#   measure-idle.sh SECONDS
span=${1:-60}
hz=100
pids() { for p in /proc/[0-9]*; do
    read -r name < "$p/comm" 2>/dev/null || continue
    case $name in ledIndicator|resetButton|moduleFwUpdate|consoleKeeper) echo "${p#/proc/} $name" ;; esac
  done; }
sample() {  # PID -> "utime+stime syscr syscw ctxsw"
  # CPU time and I/O calls of the whole process; context switches summed
  # over its threads.
  cs=0
  for t in /proc/$1/task/*; do
    for n in $(sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p; s/^nonvoluntary_ctxt_switches:[[:space:]]*//p' "$t/status"); do
      cs=$((cs + n))
    done
  done
  set -- $(cut -d' ' -f14,15 "/proc/$1/stat") $(sed -n 's/^syscr: //p; s/^syscw: //p' "/proc/$1/io")
  echo "$(( $1 + $2 )) $3 $4 $cs"
}
grep -E '^(MemTotal|MemFree|MemAvailable):' /proc/meminfo | tr -s ' ' | sed 's/^/idle memory: /'
pids > /tmp/bench-pids
while read -r pid name; do echo "$pid $(sample "$pid")"; done < /tmp/bench-pids > /tmp/bench-before
sleep "$span"
while read -r pid name; do
  set -- $(grep "^$pid " /tmp/bench-before)
  b_cpu=$2 b_r=$3 b_w=$4 b_cs=$5
  set -- $(sample "$pid")
  rss=$(sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/$pid/status")
  echo "daemon $name: RSS $rss, CPU $(( $1 - b_cpu )) ticks of 1/$hz s in ${span} s," \
       "read calls $(( $2 - b_r )), write calls $(( $3 - b_w )), context switches $(( $4 - b_cs ))" \
       "(threads: $(ls /proc/$pid/task | wc -l))"
done < /tmp/bench-pids
