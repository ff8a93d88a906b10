#!/bin/sh
# Schedule sweep (not a unit test): draws seeded random parameter sets over
# the whole range that medlforge's options take, lets the real medlforge
# write the files and, for every set it accepts, runs the cluster with
# tolvane-batch and faults off under each drift pattern of the crystal
# tolerance. A set has started under a pattern when every node is in
# APPLICATION at the end of max(2 s, 20 TDMA rounds) of simulated time
# without a restart (and tolvane-batch names no node that never reached it)
# and then runs SWEEP_HOLD more seconds without a restart, every node still
# in APPLICATION.
#
# The draw: n 2..64, d 1..16, r 1..512/n, layout 0 or 1, each uniform; the
# ifg 0..999999 and the granularity 1..1000000 log-uniform, so that short and
# long slots are both well represented.
#
# Drift patterns (SWEEP_PATTERNS, of the tolerance T = SWEEP_PPM ppm):
#   zero   every node 0
#   random every node uniform in -T..+T, seeded by the set and the seed
#   plus   every node +T
#   minus  every node -T
#   alt    +T, -T, +T, ... from node 0 on
# SWEEP_PPM also goes to medlforge as crystal_tolerance_ppm in
# tolvaneconf.txt (unless SWEEP_FORGE_PPM says otherwise; "none" leaves the
# key out, for a medlforge that does not know it).
#
# Prints one line per set and pattern that was accepted but did not start or
# hold (with the reason), then
#   schedule sweep: seed S: STARTED started / ACCEPTED accepted / REFUSED refused (of COUNT)
#   schedule sweep: FAILED runs failed of RUNS (pattern: failed, ...)
# (a set counts as started when it held under every pattern) and exits with
# 1 when some accepted set did not start.
#
# Usage: scripts/schedule-sweep.sh [BUILD_DIR]   (default: build)
# Environment: SWEEP_COUNT sets (300), SWEEP_SEED (11), SWEEP_JOBS parallel
# runs (6), SWEEP_WALL wall seconds per run before it counts as stopped
# time (120), SWEEP_MAX_TIME cap on the simulated seconds of the start of one
# run (20), SWEEP_HOLD seconds without a restart after the start (10),
# SWEEP_PPM (100), SWEEP_PATTERNS ("random plus minus alt"),
# SWEEP_IFG_MAX and SWEEP_G_MAX the top of the ifg and granularity draws
# (1000000 each; smaller values sample the accepted region more densely).
set -eu
. "$(dirname "$0")/../bench/batch-lib.sh"
count=${SWEEP_COUNT:-300}
seed=${SWEEP_SEED:-11}
jobs=${SWEEP_JOBS:-6}
wall=${SWEEP_WALL:-120}
max_time=${SWEEP_MAX_TIME:-20}
hold=${SWEEP_HOLD:-10}
ppm=${SWEEP_PPM:-100}
forge_ppm=${SWEEP_FORGE_PPM:-$ppm}
patterns=${SWEEP_PATTERNS:-random plus minus alt}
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

# drifts PATTERN N K: N drift values, one a line.
drifts() {
    awk -v pattern="$1" -v n="$2" -v k="$3" -v seed="$seed" -v ppm="$ppm" 'BEGIN {
        srand(seed * 7919 + k)
        for (j = 0; j < n; ++j) {
            if (pattern == "zero") v = 0
            else if (pattern == "plus") v = ppm
            else if (pattern == "minus") v = -ppm
            else if (pattern == "alt") v = (j % 2 == 0) ? ppm : -ppm
            else v = (2 * rand() - 1) * ppm
            printf "%.9g\n", v * 1e-6
        }
    }'
}

# restarts_of FILE: the sum of the nodes' restart counts in a text result.
restarts_of() { sed -n 's/^CONT[0-9][0-9]  .* restarts \([0-9]*\)$/\1/p' "$1" | awk '{ s += $1 } END { print s + 0 }'; }

# in_application FILE: how many nodes the text result shows in APPLICATION.
in_application() { grep -c '^CONT[0-9][0-9]  APPLICATION ' "$1" || true; }

# run_to DIR SECONDS NAME: tolvane-batch with faults off to SECONDS, the
# text into DIR/NAME.txt; prints nothing when it completed, else why not.
run_to() {
    status=0
    (cd "$1" && timeout "$wall" "$batch" --time "$2" --faults off --no-progress > "$3.txt" 2> "$3.err") || status=$?
    [ "$status" -eq 0 ] && return
    if [ "$status" -eq 124 ]; then echo "no end of the run to $2 s within $wall s wall (simulated time stopped?)"
    else echo "tolvane-batch exit status $status in the run to $2 s: $(head -n 1 "$1/$3.err")"; fi
}

# run_pattern DIR PATTERN N START: runs the cluster in DIR to START and to
# START + hold; prints nothing when it started and held, else the reason.
run_pattern() {
    dir=$1 pattern=$2 n=$3 start=$4
    failure=$(run_to "$dir" "$start" start)
    [ -z "$failure" ] || { echo "$failure"; return; }
    got=$(in_application "$dir/start.txt")
    if [ "$got" -ne "$n" ] || grep -q 'Never reached APPLICATION' "$dir/start.txt" "$dir/start.err"; then
        states=$(sed -n 's/^CONT[0-9][0-9]  \([A-Z_]*\) .*/\1/p' "$dir/start.txt" | sort | uniq -c | tr -s ' \n' ' ')
        echo "$got of $n nodes in APPLICATION after $start s (states:$states)"
        return
    fi
    before=$(restarts_of "$dir/start.txt")
    [ "$before" -eq 0 ] || { echo "$before restarts during the start-up to $start s"; return; }
    [ "$hold" = 0 ] && return
    end=$(awk -v s="$start" -v h="$hold" 'BEGIN { printf "%.6f", s + h }')
    failure=$(run_to "$dir" "$end" hold)
    [ -z "$failure" ] || { echo "$failure"; return; }
    after=$(restarts_of "$dir/hold.txt")
    got=$(in_application "$dir/hold.txt")
    if [ "$after" -ne "$before" ] || [ "$got" -ne "$n" ]; then
        echo "$((after - before)) restarts in the $hold s after the start at $start s, $got of $n nodes in APPLICATION at $end s"
    fi
}

# run_set K N D R I G L: writes "refused|started|accepted K ..." lines, one
# per pattern for an accepted set, to $work/result.K.
run_set() {
    k=$1 n=$2 d=$3 r=$4 i=$5 g=$6 l=$7
    dir=$work/set$k
    out=$work/result.$k
    mkdir -p "$dir"
    params="n$n d$d r$r i$i g$g l$l"
    printf 'node_count %s\ndata_size %s\n' "$n" "$d" > "$dir/tolvaneconf.txt"
    [ "$forge_ppm" = none ] || printf 'crystal_tolerance_ppm %s\n' "$forge_ppm" >> "$dir/tolvaneconf.txt"
    # shellcheck disable=SC2086
    if ! (cd "$dir" && "$forge" $params > /dev/null 2> forge.err); then
        echo "refused $params: $(head -n 1 "$dir/forge.err")" > "$out"
        rm -rf "$dir"
        return 0
    fi
    # The round length as written (macroticks of 1 us), for the run's length.
    round=$(awk '$2 == "controller_cfg_params.tdma_round_length" { print $1 }' "$dir/medl00.txt")
    start=$(awk -v r="$round" -v cap="$max_time" 'BEGIN {
        s = 20 * r / 1e6; if (s < 2) s = 2; if (s > cap) s = cap; printf "%.6f", s }')
    : > "$out"
    for pattern in $patterns; do
        drifts "$pattern" "$n" "$k" > "$dir/clkdrift.txt"
        reason=$(run_pattern "$dir" "$pattern" "$n" "$start")
        if [ -z "$reason" ]; then
            echo "started $pattern $params" >> "$out"
        else
            echo "accepted $pattern $params: $reason" >> "$out"
        fi
    done
    rm -rf "$dir"
}

running=0
while read -r k n d r i g l; do
    run_set "$k" "$n" "$d" "$r" "$i" "$g" "$l" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait; running=0; fi
done < "$work/sets"
wait

started=0 accepted=0 refused=0 runs=0 failed=0
failed_by=""
k=0
while [ "$k" -lt "$count" ]; do
    out=$work/result.$k
    if grep -q '^refused' "$out"; then
        refused=$((refused + 1))
        [ -n "${SWEEP_SHOW_REFUSED:-}" ] && sed 's/^refused /REFUSED /' "$out"
    else
        accepted=$((accepted + 1))
        set_runs=$(grep -c . "$out")
        set_failed=$(grep -c '^accepted' "$out" || true)
        runs=$((runs + set_runs))
        failed=$((failed + set_failed))
        [ "$set_failed" -eq 0 ] && started=$((started + 1))
        sed -n 's/^accepted /NOT STARTED /p' "$out"
        failed_by="$failed_by $(sed -n 's/^accepted \([a-z]*\) .*/\1/p' "$out" | tr '\n' ' ')"
    fi
    k=$((k + 1))
done
by=$(for pattern in $patterns; do
    echo "$pattern $(echo "$failed_by" | tr ' ' '\n' | grep -c "^$pattern\$" || true)"
done | awk '{ printf "%s%s: %s", sep, $1, $2; sep = ", " }')
echo "schedule sweep: seed $seed: $started started / $accepted accepted / $refused refused (of $count)"
echo "schedule sweep: $failed runs failed of $runs ($by) at +-$ppm ppm"
[ "$started" -eq "$accepted" ]
