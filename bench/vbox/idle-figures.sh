#!/bin/sh
# Runs in the virtual box's guest, at idle after the start-up: for each
# daemon of the box and each board helper, over SECONDS (default 60):
#   - system calls per second by call: the kernel's raw_syscalls:sys_enter
#     event counted per thread and call number by a histogram trigger (kept
#     in the kernel: nothing is read while it counts);
#   - wake-ups per second: sched:sched_wakeup counted per thread the same way;
#   - anonymous memory (RssAnon) and CPU time (utime + stime, 1/100 s);
#   - the reset button's samples per second: its 10 ms sleeps (one per
#     sample), and the kernel's reads of line 205 (gpio:gpio_value with get
#     1; a sample reads the value file to its end, two reads).
# These counts do not depend on the CPU's speed (a slower CPU only makes a
# sample longer). Prints one table; "-" when the kernel lacks the trigger.
#   idle-figures.sh SECONDS
span=${1:-60}
T=/sys/kernel/debug/tracing
names='ledIndicator resetButton moduleFwUpdate consoleKeeper vbox-lines boxctl telnet_client vbox-ctl'
procs() {  # "PID NAME" of the box's daemons and the board's helpers
  for p in /proc/[0-9]*; do
    read -r c < "$p/comm" 2>/dev/null || continue
    case " $names " in *" $c "*) echo "${p#/proc/} $c" ;; esac
  done
}
cpu() { set -- $(cut -d' ' -f14,15 "/proc/$1/stat" 2>/dev/null); echo $(( ${1:-0} + ${2:-0} )); }
procs > /tmp/if-procs
while read -r pid name; do echo "$pid $(cpu "$pid")"; done < /tmp/if-procs > /tmp/if-cpu0
arm() { echo "$2" > "$T/events/$1/trigger" 2>/dev/null; }
arm raw_syscalls/sys_enter 'hist:keys=common_pid,id:vals=hitcount:size=4096' || echo "no histogram trigger: no system call counts"
arm sched/sched_wakeup 'hist:keys=pid:vals=hitcount:size=1024'
arm gpio/gpio_value 'hist:keys=gpio:vals=hitcount if get == 1'
for e in raw_syscalls/sys_enter sched/sched_wakeup gpio/gpio_value; do echo 1 > "$T/events/$e/enable"; done
echo 1 > "$T/tracing_on"
sleep "$span" &
sleeper=$!
wait "$sleeper"
for e in raw_syscalls/sys_enter sched/sched_wakeup gpio/gpio_value; do echo 0 > "$T/events/$e/enable"; done
# "tid call count" and "tid count"
sed -n 's/^{ common_pid: *\([0-9]*\), id: *\([0-9]*\) *} hitcount: *\([0-9]*\).*/\1 \2 \3/p' \
  "$T/events/raw_syscalls/sys_enter/hist" > /tmp/if-sys
sed -n 's/^{ pid: *\([0-9]*\) *} hitcount: *\([0-9]*\).*/\1 \2/p' "$T/events/sched/sched_wakeup/hist" > /tmp/if-wake
samples=$(sed -n 's/^{ gpio: *205 *} hitcount: *\([0-9]*\).*/\1/p' "$T/events/gpio/gpio_value/hist")
arm raw_syscalls/sys_enter '!hist:keys=common_pid,id:vals=hitcount:size=4096'
arm sched/sched_wakeup '!hist:keys=pid:vals=hitcount:size=1024'
arm gpio/gpio_value '!hist:keys=gpio:vals=hitcount if get == 1'
# ARM EABI system call numbers of the calls these programs make.
callname() {
  case $1 in
    1) echo exit;; 3) echo read;; 45) echo brk;; 57) echo setpgid;; 64) echo getppid;; 122) echo uname;;
    140) echo _llseek;; 143) echo flock;; 172) echo prctl;; 194) echo ftruncate64;; 256) echo set_tid_address;;
    338) echo set_robust_list;; 384) echo getrandom;; 398) echo rseq;; 983045) echo ARM_set_tls;; 4) echo write;; 5) echo open;; 6) echo close;; 11) echo execve;;
    19) echo lseek;; 20) echo getpid;; 33) echo access;; 37) echo kill;; 42) echo pipe;; 54) echo ioctl;;
    63) echo dup2;; 78) echo gettimeofday;; 85) echo readlink;; 91) echo munmap;; 114) echo wait4;;
    120) echo clone;; 125) echo mprotect;; 142) echo _newselect;; 162) echo nanosleep;; 168) echo poll;;
    174) echo rt_sigaction;; 175) echo rt_sigprocmask;; 183) echo getcwd;; 191) echo ugetrlimit;; 190) echo vfork;; 192) echo mmap2;;
    195) echo stat64;; 196) echo lstat64;; 197) echo fstat64;; 199) echo getuid32;; 217) echo getdents64;;
    221) echo fcntl64;; 224) echo gettid;; 240) echo futex;; 248) echo exit_group;; 263) echo clock_gettime;;
    265) echo clock_nanosleep;; 322) echo openat;; 327) echo fstatat64;; 335) echo pselect6;; 336) echo ppoll;;
    358) echo dup3;; 359) echo pipe2;; 397) echo statx;; 403) echo clock_gettime64;;
    407) echo clock_nanosleep_time64;; 413) echo pselect6_time64;; 414) echo ppoll_time64;;
    422) echo futex_time64;; *) echo "call$1";;
  esac
}
echo "idle figures over $span s (per second; memory in kB):"
while read -r pid name; do
  tids=$(ls "/proc/$pid/task" 2>/dev/null | tr '\n' ' ')
  total=0 wake=0 calls=
  for t in $tids; do
    n=$(awk -v t="$t" '$1 == t { s += $2 } END { print s + 0 }' /tmp/if-wake); wake=$((wake + n))
  done
  for t in $tids; do awk -v t="$t" '$1 == t { print $2, $3 }' /tmp/if-sys; done |
    awk '{ c[$1] += $2 } END { for (k in c) print c[k], k }' | sort -rn > /tmp/if-calls
  while read -r count id; do
    total=$((total + count))
    calls="$calls $(callname "$id") $(awk -v c="$count" -v s="$span" 'BEGIN { printf "%.1f", c / s }')"
  done < /tmp/if-calls
  set -- $(grep "^$pid " /tmp/if-cpu0)
  used=$(( $(cpu "$pid") - ${2:-0} ))
  anon=$(sed -n 's/^RssAnon:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status")
  awk -v n="$name" -v p="$pid" -v t="$total" -v w="$wake" -v s="$span" -v a="$anon" -v u="$used" -v c="$calls" \
    -v th="$(echo $tids | wc -w)" 'BEGIN {
      printf "%-15s pid %-4s threads %s  syscalls %7.1f/s  wake-ups %6.1f/s  anon %5s kB  CPU %5.2f %%  by call:%s\n",
             n, p, th, t / s, w / s, a, u / s, c }'
done < /tmp/if-procs
# Processes that ran and ended within the count (this script's own sleep
# left out): at idle, the ones consoleKeeper's listings start every 10 s
# (its shell and ps), counted apart from consoleKeeper itself.
for pid in $(cut -d' ' -f1 /tmp/if-sys /tmp/if-wake | sort -un); do
  [ -d "/proc/$pid" ] || [ "$pid" = "$sleeper" ] || echo "$pid"
done > /tmp/if-ended
awk 'NR == FNR { e[$1] = 1; next } ($1 in e) { c[$2] += $3 } END { for (k in c) print c[k], k }' \
  /tmp/if-ended /tmp/if-sys | sort -rn > /tmp/if-calls
total=0 calls=
while read -r count id; do
  total=$((total + count))
  calls="$calls $(callname "$id") $(awk -v c="$count" -v s="$span" 'BEGIN { printf "%.1f", c / s }')"
done < /tmp/if-calls
wake=$(awk 'NR == FNR { e[$1] = 1; next } ($1 in e) { s += $2 } END { print s + 0 }' /tmp/if-ended /tmp/if-wake)
awk -v t="$total" -v w="$wake" -v s="$span" -v c="$calls" -v n="$(wc -l < /tmp/if-ended)" 'BEGIN {
  printf "ended processes (consoleKeeper'"'"'s listings: sh, ps): %d processes  syscalls %7.1f/s  wake-ups %6.1f/s  by call:%s\n",
         n, t / s, w / s, c }'
rb=$(awk '$2 == "resetButton" { print $1; exit }' /tmp/if-procs)
sleeps=0
for t in $(ls "/proc/$rb/task" 2>/dev/null); do
  n=$(awk -v t="$t" '$1 == t && ($2 == 265 || $2 == 407 || $2 == 162) { s += $3 } END { print s + 0 }' /tmp/if-sys)
  [ "$n" -gt "$sleeps" ] && sleeps=$n   # the listener thread's (the main thread only idles)
done
awk -v c="$sleeps" -v r="${samples:-0}" -v s="$span" 'BEGIN {
  printf "resetButton samples: %.1f/s (its sleeps); the kernel read line 205 %.1f times/s\n", c / s, r / s }'
grep -E '^(MemTotal|MemFree|MemAvailable):' /proc/meminfo | tr -s ' ' | sed 's/^/memory: /'
