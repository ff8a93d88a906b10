#!/bin/sh
# The emulation thread driven the way the window drives it (bench/window_drive:
# every display switch on, the fastest speed, the snapshot copied every
# 200 ms) against tolvane-batch on the same cluster, with the window's
# default faults: the default four-node cluster and the 64-node cluster
# (medlforge n64). The two programs alternate, SPEED_RUNS times each; the
# medians of simulated seconds per wall-clock second (assembly included in
# both) are compared. Both must follow the same trajectory: a fingerprint that
# differs fails the run. Goal: the window's speed at least 0.8 of the batch's;
# a median ratio below it makes the exit status 1. The last line reads
#   window/batch speed ratio: 4 nodes R, 64 nodes R
#
# Usage: bench/window-speed.sh [BUILD_DIR]   (default: build; Release or
# RelWithDebInfo)
# Environment: SPEED_TIME_4 / SPEED_TIME_64 simulated seconds per run (30 / 5),
# SPEED_RUNS runs of each program per cluster (7, at least 5), SPEED_CPU a
# processor to pin every run to with taskset (default: none).
set -eu
export LC_ALL=C
. "$(dirname "$0")/batch-lib.sh"
drive=$build/bench/window_drive
[ -x "$drive" ] || { echo "window-speed.sh: $drive is missing (build it first)" >&2; exit 2; }

runs=${SPEED_RUNS:-7}
[ "$runs" -ge 5 ] || { echo "window-speed.sh: SPEED_RUNS must be at least 5" >&2; exit 2; }

# run NODES SECONDS: one run of each program; appends the speeds to
# $work/nNODES.batch and $work/nNODES.window.
run() {
    dir=$work/n$1
    # shellcheck disable=SC2086
    (cd "$dir" && $pin "$batch" --time "$2" --no-progress --json run.json > /dev/null)
    awk -v sim="$(json_number sim_time_us "$dir/run.json")" -v wall="$(json_number wall_seconds "$dir/run.json")" \
        'BEGIN { printf "%.4f\n", sim / 1e6 / wall }' >> "$dir.batch"
    batch_print=$(sed -n 's/^ *"fingerprint": "\([0-9a-f]*\)".*/\1/p' "$dir/run.json")
    # shellcheck disable=SC2086
    line=$(cd "$dir" && $pin "$drive" --time "$2" --no-progress)
    echo "$line" | awk '{ printf "%.4f\n", $2 / 1e6 / $4 }' >> "$dir.window"
    window_print=$(echo "$line" | awk '{ print $8 }')
    if [ "$batch_print" != "$window_print" ]; then
        echo "window-speed.sh: $1 nodes: the trajectories differ (batch $batch_print, window $window_print)" >&2
        exit 1
    fi
}

# report NODES: prints the cluster's line; sets $ratio.
status=0
report() {
    b=$(median < "$work/n$1.batch")
    w=$(median < "$work/n$1.window")
    ratio=$(awk -v b="$b" -v w="$w" 'BEGIN { printf "%.3f", w / b }')
    line=$(awk -v n="$1" -v b="$b" -v w="$w" -v r="$ratio" -v runs="$runs" 'BEGIN {
        printf "%2d nodes: window %8.2f x real time, batch %8.2f x (medians of %d), ratio %s (goal 0.8)%s\n",
               n, w, b, runs, r, (r >= 0.8 ? "" : "  BELOW GOAL") }')
    echo "$line"
    case $line in *"BELOW GOAL"*) status=1 ;; esac
}

alternate_runs
report 4
ratio4=$ratio
report 64
ratio64=$ratio
echo "window/batch speed ratio: 4 nodes $ratio4, 64 nodes $ratio64"
exit $status
