#!/bin/sh
# Simulated board: the network start-up script. Records each run with the
# addressing mode the configuration holds; configures nothing.
mkdir -p "$BOX_ROOT/sim/log"
mode=$(grep -o '"bootProto"[^,}]*' "$BOX_ROOT/mnt/mtd/platform/config.json" 2>/dev/null | head -n 1)
echo "$(date +%s.%N) network.sh $* $mode" >> "$BOX_ROOT/sim/log/network.log"
exit 0
