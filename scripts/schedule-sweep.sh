#!/bin/sh
# Schedule sweep (not a unit test): draws seeded random parameter sets over
# the whole range that medlforge's options take, lets the real medlforge
# write the files and, for every set it accepts, runs the cluster with
# tolvane-batch and faults off. A set has started when every node is in
# APPLICATION at the end of max(2 s, 20 TDMA rounds) of simulated time (and
# tolvane-batch names no node that never reached it).
#
# The draw: n 2..64, d 1..16, r 1..512/n, layout 0 or 1, each uniform; the
# ifg 0..999999 and the granularity 1..1000000 log-uniform, so that short and
# long slots are both well represented.
#
# Prints one line per set that was accepted but did not start (with the
# reason), then
#   schedule sweep: seed S: STARTED started / ACCEPTED accepted / REFUSED refused (of COUNT)
# and exits with 1 when some accepted set did not start.
#
# Usage: scripts/schedule-sweep.sh [BUILD_DIR]   (default: build)
# Environment: SWEEP_COUNT sets (300), SWEEP_SEED (11), SWEEP_JOBS parallel
# runs (6), SWEEP_WALL wall seconds per run before it counts as stopped
# time (60), SWEEP_MAX_TIME cap on the simulated seconds of one run (20),
# SWEEP_IFG_MAX and SWEEP_G_MAX the top of the ifg and granularity draws
# (1000000 each; smaller values sample the accepted region more densely).
set -eu
. "$(dirname "$0")/batch-lib.sh"
count=${SWEEP_COUNT:-300}
seed=${SWEEP_SEED:-11}
jobs=${SWEEP_JOBS:-6}
wall=${SWEEP_WALL:-60}
max_time=${SWEEP_MAX_TIME:-20}
ifg_max=${SWEEP_IFG_MAX:-1000000}
g_max=${SWEEP_G_MAX:-1000000}

# One line per set: index n d r i g l.
awk -v count="$count" -v seed="$seed" -v ifg_max="$ifg_max" -v g_max="$g_max" 'BEGIN {
    srand(seed)
    for (k = 0; k < count; ++k) {
        n = 2 + int(rand() * 63)
        d = 1 + int(rand() * 16)
        r = 1 + int(rand() * int(512 / n))
        i = int(exp(rand() * log(ifg_max))) - 1
        g = int(exp(rand() * log(g_max)))
        if (g < 1) g = 1
        l = int(rand() * 2)
        print k, n, d, r, i, g, l
    }
}' > "$work/sets"

# run_set K N D R I G L: writes "accepted|refused|started K ..." and, for a
# set that did not start, the reason, to $work/result.K.
run_set() {
    k=$1 n=$2 d=$3 r=$4 i=$5 g=$6 l=$7
    dir=$work/set$k
    out=$work/result.$k
    mkdir -p "$dir"
    params="n$n d$d r$r i$i g$g l$l"
    printf 'node_count %s\ndata_size %s\n' "$n" "$d" > "$dir/tolvaneconf.txt"
    j=0
    : > "$dir/clkdrift.txt"
    while [ "$j" -lt "$n" ]; do echo 0 >> "$dir/clkdrift.txt"; j=$((j + 1)); done
    # shellcheck disable=SC2086
    if ! (cd "$dir" && "$forge" $params > /dev/null 2> forge.err); then
        echo "refused $params: $(head -n 1 "$dir/forge.err")" > "$out"
        return 0
    fi
    # The round length as written (macroticks of 1 us), for the run's length.
    round=$(awk '$2 == "controller_cfg_params.tdma_round_length" { print $1 }' "$dir/medl00.txt")
    seconds=$(awk -v r="$round" -v cap="$max_time" 'BEGIN {
        s = 20 * r / 1e6; if (s < 2) s = 2; if (s > cap) s = cap; printf "%.6f", s }')
    status=0
    (cd "$dir" && timeout "$wall" "$batch" --time "$seconds" --faults off --no-progress \
        > run.txt 2> run.err) || status=$?
    if [ "$status" -ne 0 ]; then
        reason="tolvane-batch exit status $status"
        [ "$status" -eq 124 ] && reason="no end within $wall s wall (simulated time stopped?)"
        echo "accepted $params: $reason: $(head -n 1 "$dir/run.err")" > "$out"
        return 0
    fi
    in_application=$(grep -c '^CONT[0-9][0-9]  APPLICATION ' "$dir/run.txt" || true)
    if [ "$in_application" -eq "$n" ] && ! grep -q 'Never reached APPLICATION' "$dir/run.txt" "$dir/run.err"; then
        echo "started $params" > "$out"
    else
        states=$(sed -n 's/^CONT[0-9][0-9]  \([A-Z_]*\) .*/\1/p' "$dir/run.txt" | sort | uniq -c | tr -s ' \n' ' ')
        echo "accepted $params: $in_application of $n nodes in APPLICATION after $seconds s (states:$states)" > "$out"
    fi
    rm -rf "$dir"
}

running=0
while read -r k n d r i g l; do
    run_set "$k" "$n" "$d" "$r" "$i" "$g" "$l" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait; running=0; fi
done < "$work/sets"
wait

started=0 accepted=0 refused=0
k=0
while [ "$k" -lt "$count" ]; do
    line=$(cat "$work/result.$k")
    case $line in
        started*) started=$((started + 1)); accepted=$((accepted + 1)) ;;
        accepted*) accepted=$((accepted + 1)); echo "NOT STARTED ${line#accepted }" ;;
        refused*) refused=$((refused + 1)); [ -n "${SWEEP_SHOW_REFUSED:-}" ] && echo "REFUSED ${line#refused }" ;;
    esac
    k=$((k + 1))
done
echo "schedule sweep: seed $seed: $started started / $accepted accepted / $refused refused (of $count)"
[ "$started" -eq "$accepted" ]
