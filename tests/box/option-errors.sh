#!/bin/sh
# Every bad command line of sim/box and simbox is refused with exit status 2
# before anything is installed, built or started, and both name the error
# with the same words: sim/box checks its options itself before it builds.
#   option-errors.sh SIMBOX
simbox=$1
cd "$(dirname "$0")/../.." || exit 1
export SIM_BOX_CHECK_ONLY=1 # a line that passed would only be checked
failed=0
# ARGUMENTS | a part of the first line both print
while IFS='|' read -r args want; do
  [ -n "$args" ] || continue
  # shellcheck disable=SC2086
  a=$(sim/box $args 2>&1 >/dev/null); ra=$?
  # shellcheck disable=SC2086
  b=$("$simbox" $args 2>&1 >/dev/null); rb=$?
  la=$(printf '%s\n' "$a" | head -n 1 | sed 's|^sim/box: ||')
  lb=$(printf '%s\n' "$b" | head -n 1 | sed 's|^simbox: ||')
  if [ $ra -ne 2 ] || [ $rb -ne 2 ] || [ "$la" != "$lb" ]; then
    printf 'FAIL %s: sim/box %s (%s), simbox %s (%s)\n' "$args" $ra "$la" $rb "$lb"; failed=1
  fi
  case $la in *"$want"*) ;; *) printf 'FAIL %s: "%s" lacks "%s"\n' "$args" "$la" "$want"; failed=1 ;; esac
done <<'ROWS'
--scrip|no option "--scrip"; the options: --scenario, --script, --interactive, --keep, --vm, --break
--scenario nosuch|no scenario "nosuch"; the scenarios: README-example, console-refuses, daemon-kills, default,
--scenario ../sim/scenarios/default|no scenario "../sim/scenarios/default"
--scenario|--scenario needs NAME
--break muxx|no part "muxx" to break; the parts: led (an LED daemon that never drives the LED), led-dies
--vm --break led|--break breaks a part of the simulated board, not of the virtual box (--vm)
--script nothere.box|cannot read the script nothere.box: No such file or directory
--script sim|cannot read the script sim: Is a directory
--campaign abc|--campaign takes a seed, a number from 0 to 4294967295, not "abc"
--campaign -1|--campaign takes a seed, a number from 0 to 4294967295, not "-1"
--campaign 7 --cycles 0|--cycles takes a number from 1 to 1000000, not "0"
--campaign 7 --cycles lots|--cycles takes a number from 1 to 1000000, not "lots"
--campaign 7 --from 0|--from takes a number from 1 to 1000000, not "0"
--campaign 7 --minutes 0|--minutes takes a number of minutes above 0, not "0"
--campaign 7 --minutes 1e3|--minutes takes a number of minutes above 0, not "1e3"
--campaign 7 --cycles 2 --minutes 3|--cycles and --minutes exclude each other
--cycles 2|--cycles, --minutes, --from and --out go with --campaign SEED
--campaign 7 --scenario default|the campaign runs alone
--interactive --script sim/scenarios/default.box|--interactive and --script exclude each other
--scenario default --scenario wrong-mac|one scenario or script at a time
ROWS
# Asked for, the usage goes to standard output with exit status 0 and
# names every option and scenario.
out=$("$simbox" --help) || { echo "FAIL simbox --help exits $?"; failed=1; }
for word in --scenario --script --interactive --keep --vm --break --campaign --cycles --minutes --from --out \
            $(ls sim/scenarios | sed -n 's/\.box$//p'); do
  printf '%s\n' "$out" | grep -q -- "^  $word " || { echo "FAIL simbox --help lacks $word"; failed=1; }
done
exit $failed
