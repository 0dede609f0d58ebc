#!/bin/sh
# Virtual box: the network start-up script. Records each run with the
# addressing mode the configuration holds; configures nothing.
mode=$(grep -o '"bootProto"[^,}]*' /mnt/mtd/platform/config.json 2>/dev/null | head -n 1)
echo "$(cut -d' ' -f1 /proc/uptime) network.sh $* $mode" >> /mnt/sim/log/network.log
exit 0
