#!/usr/bin/env bash
# Builds the kernel's hold-loop benchmark and its SystemC peer in Release,
# runs both in this one run, checks that they simulate the same events, and
# prints each one's events per second and our ratio to SystemC (above 1: the
# kernel is faster). SystemC keeps no FIFO order among equal times, so the
# check compares event counts and the last event time, not orders.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
check_events=200000   # events up to the check horizon
timed_events=20000000 # events of one timed SystemC run
min_time=${BENCH_MIN_TIME:-1}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_WITH_GUI=OFF >/dev/null
cmake --build "$build" --target kernel_hold_bench >/dev/null
have_systemc=0
if cmake --build "$build" --target systemc_hold >/dev/null 2>&1; then have_systemc=1; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/kernel_hold_bench" --benchmark_format=csv --benchmark_min_time="$min_time" \
    >"$work/kernel.csv" 2>/dev/null
"$build/bench/kernel_hold_bench" --check "$check_events" >"$work/kernel.check"

# name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,...
kernel_rate() { # const|rand P
    awk -F, -v name="\"BM_hold_$1/$2\"" '$1 == name { printf "%.0f", $7 }' "$work/kernel.csv"
}

echo "workload    kernel events/s   SystemC events/s   ratio"
declare -A ratio
mismatch=0
for workload in const rand; do
    for p in 1 10 100 1000 10000; do
        ours=$(kernel_rate "$workload" "$p")
        if [ "$have_systemc" = 1 ]; then
            SYSTEMC_DISABLE_COPYRIGHT_MESSAGE=1 "$build/bench/systemc_hold" "$workload" "$p" \
                "$check_events" "$timed_events" >"$work/sc.out"
            theirs=$(awk '/events\/s=/ { sub(/.*events\/s=/, ""); print }' "$work/sc.out")
            if ! grep -qxF "$(head -1 "$work/sc.out")" "$work/kernel.check"; then
                echo "MISMATCH: kernel $(grep "^$workload P=$p " "$work/kernel.check"), SystemC $(head -1 "$work/sc.out")"
                mismatch=1
            fi
            r=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
        else
            theirs="-"
            r="-"
        fi
        ratio[$workload$p]=$r
        printf "%-5s P=%-5s %15s   %16s   %5s\n" "$workload" "$p" "$ours" "$theirs" "$r"
    done
done
if [ "$have_systemc" = 1 ]; then
    [ "$mismatch" = 0 ] && echo "event counts and last event times agree at the check horizon"
else
    echo "SystemC not found: no ratios"
fi
echo "kernel/SystemC events-per-second ratio: const P=10 ${ratio[const10]}, const P=100 ${ratio[const100]}, rand P=100 ${ratio[rand100]}, rand P=1000 ${ratio[rand1000]}"
