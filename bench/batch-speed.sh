#!/bin/sh
# Speed of tolvane-batch with the window's default faults:
#   the default four-node cluster must simulate at least 20 simulated seconds
#   per wall-clock second, the 64-node cluster (medlforge n64) at least 1.
# Prints both as multiples of real time, with kernel steps per second.
#
# Usage: bench/batch-speed.sh [BUILD_DIR]   (default: build)
# Environment: SPEED_TIME_4 / SPEED_TIME_64 simulated seconds per run (60 / 10).
set -eu
. "$(dirname "$0")/batch-lib.sh"

json_number() { sed -n "s/^ *\"$1\": \([0-9.e+-]*\),\{0,1\}\$/\1/p" "$2" | head -n 1; }

# measure NODES SECONDS GOAL: runs one cluster, prints its line, fails below GOAL.
status=0
measure() {
    nodes=$1 seconds=$2 goal=$3
    dir=$work/n$nodes
    make_cluster "$dir" "$nodes"
    (cd "$dir" && "$batch" --time "$seconds" --no-progress --json run.json > /dev/null)
    sim=$(json_number sim_time_us "$dir/run.json")
    wall=$(json_number wall_seconds "$dir/run.json")
    steps=$(json_number steps "$dir/run.json")
    line=$(awk -v n="$nodes" -v sim="$sim" -v wall="$wall" -v steps="$steps" -v goal="$goal" 'BEGIN {
        x = sim / 1e6 / wall
        printf "%2d nodes: %8.2f x real time (goal %s x), %.3g kernel steps/s, %.0f steps in %.2f s wall%s\n",
               n, x, goal, steps / wall, steps, wall, (x >= goal ? "" : "  BELOW GOAL") }')
    echo "$line"
    case $line in *"BELOW GOAL"*) status=1 ;; esac
}

measure 4 "${SPEED_TIME_4:-60}" 20
measure 64 "${SPEED_TIME_64:-10}" 1
exit $status
