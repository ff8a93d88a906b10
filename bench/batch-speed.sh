#!/bin/sh
# Speed of tolvane-batch with the window's default faults on the default
# four-node cluster and on the 64-node cluster (medlforge n64): each is run
# SPEED_RUNS times, the two alternating, and the medians are reported as
# multiples of real time (simulated seconds per wall-clock second, the
# cluster's assembly included), with kernel steps per second. Goals: 40x for
# 4 nodes, 4.5x for 64 nodes; a median below its goal makes the exit status 1.
# The last line reads
#   tolvane-batch speed: 4 nodes A× real time, 64 nodes B× real time
#
# Usage: bench/batch-speed.sh [BUILD_DIR]   (default: build; Release or
# RelWithDebInfo)
# Environment: SPEED_TIME_4 / SPEED_TIME_64 simulated seconds per run (30 / 5),
# SPEED_RUNS runs per cluster (7, at least 5), SPEED_CPU a processor to pin
# every run to with taskset (default: none).
set -eu
export LC_ALL=C
. "$(dirname "$0")/batch-lib.sh"

runs=${SPEED_RUNS:-7}
[ "$runs" -ge 5 ] || { echo "batch-speed.sh: SPEED_RUNS must be at least 5" >&2; exit 2; }

# run NODES SECONDS: one run; appends "speed steps_per_s" to $work/nNODES.runs.
run() {
    dir=$work/n$1
    # shellcheck disable=SC2086
    (cd "$dir" && $pin "$batch" --time "$2" --no-progress --json run.json > /dev/null)
    sim=$(json_number sim_time_us "$dir/run.json")
    wall=$(json_number wall_seconds "$dir/run.json")
    steps=$(json_number steps "$dir/run.json")
    awk -v sim="$sim" -v wall="$wall" -v steps="$steps" \
        'BEGIN { printf "%.4f %.6g\n", sim / 1e6 / wall, steps / wall }' >> "$dir.runs"
}

# report NODES GOAL: prints the cluster's line; sets $speed to its median.
status=0
report() {
    file=$work/n$1.runs
    speed=$(cut -d' ' -f1 "$file" | median)
    rate=$(cut -d' ' -f2 "$file" | median)
    spread=$(cut -d' ' -f1 "$file" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f .. %.2f", lo, hi }')
    line=$(awk -v n="$1" -v x="$speed" -v r="$rate" -v goal="$2" -v runs="$runs" -v spread="$spread" 'BEGIN {
        printf "%2d nodes: %8.2f x real time (median of %d, %s; goal %s x), %.3g kernel steps/s%s\n",
               n, x, runs, spread, goal, r, (x >= goal ? "" : "  BELOW GOAL") }')
    echo "$line"
    case $line in *"BELOW GOAL"*) status=1 ;; esac
}

alternate_runs
report 4 40
speed4=$speed
report 64 4.5
speed64=$speed
printf 'tolvane-batch speed: 4 nodes %.1f× real time, 64 nodes %.2f× real time\n' "$speed4" "$speed64"
exit $status
