#!/bin/sh
# Runs in the virtual box's guest: samples MemFree and MemAvailable (kB) and
# the kB used in /tmp every 100 ms, one line each into FILE, until killed.
# It returns after the first sample and samples on in the background.
#   mem-sampler.sh FILE
out=$1
sample() {
  set -- $(sed -n 's/^MemFree:[[:space:]]*\([0-9]*\).*/\1/p; s/^MemAvailable:[[:space:]]*\([0-9]*\).*/\1/p' /proc/meminfo)
  echo "$(cut -d' ' -f1 /proc/uptime) free $1 available $2 tmp $(du -sk /tmp | cut -f1)" >> "$out"
}
sample
while :; do
  usleep 100000
  sample
done > /dev/null 2>&1 < /dev/null &
