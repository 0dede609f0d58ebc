#!/bin/sh
# Runs in the virtual box's guest: samples MemFree and MemAvailable (kB) and
# the kB used in /tmp every 100 ms, one line each into FILE, until killed.
#   mem-sampler.sh FILE
out=$1
while :; do
  set -- $(sed -n 's/^MemFree:[[:space:]]*\([0-9]*\).*/\1/p; s/^MemAvailable:[[:space:]]*\([0-9]*\).*/\1/p' /proc/meminfo)
  echo "$(cut -d' ' -f1 /proc/uptime) free $1 available $2 tmp $(du -sk /tmp | cut -f1)" >> "$out"
  usleep 100000
done
