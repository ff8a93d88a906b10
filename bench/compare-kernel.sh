#!/usr/bin/env bash
# The kernel's hold loop against its peers on the same workload
# (bench/hold_workload.h): a binary-heap calendar on Boost.Context fibers,
# ns-3's default scheduler (events only), SimGrid's S4U actors and SystemC.
# Builds them in Release, runs every program in every cell in BENCH_RUNS
# rounds, pinned to one processor, and prints the medians of events
# per processor-second, with our ratio to the fastest peer of each cell
# (above 1: the kernel is faster). The kernel runs before, between and after
# the peers, and the ratio is the median over the rounds of the best peer's
# run against the mean of the kernel's runs just before and after it, so
# that a machine whose load changes during the script moves it little; the
# range of the rounds' ratios follows it.
#
# Every run first checks the simulated events: every peer must reach the time
# of our CHECK_EVENTS-th event, and those that keep first-in-first-out order
# among equal times (the heap, ns-3) in the same order of processes.
#
#   BENCH_RUNS=9 BENCH_MIN_TIME=1 BENCH_CPU=N bench/compare-kernel.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
check_events=${BENCH_CHECK_EVENTS:-200000}
min_time=${BENCH_MIN_TIME:-1}   # processor seconds of one timed stretch (at 0.3 a cell could swing 2x between runs)
runs=${BENCH_RUNS:-9}   # rounds (with 5 the cells with 10000 processes still moved by up to 20 % between runs)
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
sizes=(10 100 1000 10000)

# The kernel is built as its peers are: without a profile of its own runs.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANE_WITH_GUI=OFF -DTOLVANE_PGO=OFF >/dev/null
cmake --build "$build" --target kernel_hold heap_hold >/dev/null
programs=(kernel heap)
for peer in ns3 simgrid systemc; do
    if cmake --build "$build" --target "${peer}_hold" >/dev/null 2>&1; then
        programs+=("$peer")
    else
        echo "note: ${peer}_hold not built (is its library installed? scripts/install-deps.sh --bench)" >&2
    fi
done
declare -A label=([kernel]=kernel [heap]=heap+fibers [ns3]=ns-3 [simgrid]=SimGrid [systemc]=SystemC)
declare -A fifo=([kernel]=1 [heap]=1 [ns3]=1 [simgrid]=0 [systemc]=0)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SYSTEMC_DISABLE_COPYRIGHT_MESSAGE=1

# one PROG WORKLOAD P: one timed run; appends its check line and its rate,
# and leaves the rate in $rate.
one() {
    taskset -c "$cpu" "$build/bench/${1}_hold" "$2" "$3" "$check_events" "$min_time" \
        >"$work/out" 2>/dev/null || { echo "FAILED: ${1}_hold $2 $3" >&2; exit 1; }
    sed -n 1p "$work/out" >>"$work/check.$1.$2.$3"
    rate=$(sed -n '2s/.*events\/s=//p' "$work/out")
    echo "$rate" >>"$work/rate.$1.$2.$3"
}

# Rounds: in every cell the kernel runs before, between and after the peers
# (their order turns by one each round), so that each peer's run has a run
# of the kernel just before and just after it: the pair file of a peer holds
# their mean beside the peer's rate, round by round.
peers=("${programs[@]:1}")
count=${#peers[@]}
for ((round = 0; round < runs; ++round)); do
    for workload in const rand; do
        for p in "${sizes[@]}"; do
            one kernel "$workload" "$p"
            before=$rate
            for ((k = 0; k < count; ++k)); do
                prog=${peers[$(((k + round) % count))]}
                one "$prog" "$workload" "$p"
                theirs=$rate
                one kernel "$workload" "$p"
                echo "$before $rate $theirs" | awk '{ print ($1 + $2) / 2, $3 }' >>"$work/pair.$prog.$workload.$p"
                before=$rate
            done
        done
    done
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" | sort -u; }

mismatch=0
printf "median events/s (millions) of %d rounds (the kernel runs %d times a round), pinned to CPU %s\n" "$runs" "$((count + 1))" "$cpu"
printf "%-12s" workload
for prog in "${programs[@]}"; do printf " %12s" "${label[$prog]}"; done
printf " %12s %6s  %s\n" "best peer" ratio "(rounds)"
declare -A ratio
for workload in const rand; do
    for p in "${sizes[@]}"; do
        ours_time=$(field time <"$work/check.kernel.$workload.$p")
        ours_order=$(field order <"$work/check.kernel.$workload.$p")
        best=0
        best_prog=
        printf "%-5s P=%-5s" "$workload" "$p"
        for prog in "${programs[@]}"; do
            rate=$(median "$work/rate.$prog.$workload.$p")
            printf " %12.2f" "$(awk -v r="$rate" 'BEGIN { print r / 1e6 }')"
            [ "$prog" = kernel ] && continue
            if awk -v a="$rate" -v b="$best" 'BEGIN { exit !(a > b) }'; then best=$rate && best_prog=$prog; fi
            times=$(field time <"$work/check.$prog.$workload.$p")
            orders=$(field order <"$work/check.$prog.$workload.$p")
            if [ "$times" != "$ours_time" ] || { [ "${fifo[$prog]}" = 1 ] && [ "$orders" != "$ours_order" ]; }; then
                mismatch=1
                echo >&2
                echo "MISMATCH $workload P=$p: kernel time=$ours_time order=$ours_order," \
                    "${label[$prog]} time=$(echo $times) order=$(echo $orders)" >&2
            fi
        done
        # Round by round: the kernel's rate (its runs around the peer's) over
        # the best peer's.
        awk '{ print $1 / $2 }' "$work/pair.$best_prog.$workload.$p" >"$work/ratios"
        ratio[$workload$p]=$(median "$work/ratios" | awk '{ printf "%.2f", $1 }')
        range=$(sort -g "$work/ratios" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f..%.2f", lo, hi }')
        printf " %12s %6s  (%s)\n" "${label[$best_prog]}" "${ratio[$workload$p]}" "$range"
    done
done
if [ "$mismatch" = 0 ]; then
    echo "event $check_events at the same time in every program, in the same order in the FIFO ones"
fi
line="kernel/best-peer events-per-second ratio:"
sep=" "
for workload in const rand; do
    for p in "${sizes[@]}"; do
        line+="${sep}$workload P=$p ${ratio[$workload$p]}"
        sep=", "
    done
done
echo "$line"
exit "$mismatch"
